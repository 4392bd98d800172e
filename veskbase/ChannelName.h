#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veskcore {

// The verdict on `name` in the words of every bus's check: refused when it is longer than
// `maxLength`, else when the bus found a `fault` in it ("" for none). On false, `reason` says
// why, with the name escaped.
bool JudgeChannelName(std::string_view name, size_t maxLength, const std::string& fault, std::string& reason);

}  // namespace veskcore
