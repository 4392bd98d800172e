#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "system/String.h"

namespace veskcore {

// Text that comes from the bus (channels, ids, header names and values, reply subjects,
// payloads, listed names) is shown only in escaped form, so that nothing a publisher sends can
// drive the user's terminal or hide what it says. The rule is the runtime's (system/Escape.h),
// the one by which the program shows the names typed on its command line too.
std::string EscapeBusText(std::string_view text);

// Stores the escaped form of `text` in `out`; false, with the last error set, when memory runs out.
bool SetEscaped(kovString& out, std::string_view text);

}  // namespace veskcore
