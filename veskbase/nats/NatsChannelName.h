#pragma once

#include <string>
#include <string_view>

namespace veskcore {

// Whether `name` is a NATS subject that a subscription (wildcards allowed) or a publication
// (a literal subject only) may use. On false, `reason` says what is wrong, in words for the
// user, with the name escaped. The client library rejects some of these itself and lets others
// through (a publication to "a b" goes to "a" with the reply "b"), so we check all of them here.
bool CheckNatsChannelName(std::string_view name, bool wildcardsAllowed, std::string& reason);

// Whether a subscription to `pattern` (a subject that CheckNatsChannelName admits, wildcards
// allowed) hears what is published on `subject`, as the daemon matches them: token by token,
// "*" standing for any one token and a last ">" for one or more.
bool NatsChannelMatches(std::string_view pattern, std::string_view subject);

}  // namespace veskcore
