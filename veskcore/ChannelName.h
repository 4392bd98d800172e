#pragma once

#include <string>
#include <string_view>

namespace veskcore {

// Whether `name` is a NATS subject that a subscription (wildcards allowed) or a publication
// (a literal subject only) may use. On false, `reason` says what is wrong, in words for the
// user, with the name escaped. The client library rejects some of these itself and lets others
// through (a publication to "a b" goes to "a" with the reply "b"), so we check all of them here.
bool CheckChannelName(std::string_view name, bool wildcardsAllowed, std::string& reason);

// The verdict on `name` in the words of every bus's check: refused when it is longer than
// `maxLength`, else when the bus found a `fault` in it ("" for none). On false, `reason` says
// why, with the name escaped.
bool JudgeChannelName(std::string_view name, size_t maxLength, const std::string& fault, std::string& reason);

// Whether a subscription to `pattern` (a subject that CheckChannelName admits, wildcards
// allowed) hears what is published on `subject`, as the daemon matches them: token by token,
// "*" standing for any one token and a last ">" for one or more.
bool ChannelMatches(std::string_view pattern, std::string_view subject);

}  // namespace veskcore
