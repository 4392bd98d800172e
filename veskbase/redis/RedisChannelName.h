#pragma once

#include <string>
#include <string_view>

namespace veskcore {

// Whether `name` is a pattern to Redis: a glob character ('*', '?' or '[') makes a subscription
// a PSUBSCRIBE. A backslash in a pattern escapes the character after it, as Redis reads it.
bool IsRedisPattern(std::string_view name);

// Whether `name` is a Redis channel that a subscription (patterns allowed) or a publication (a
// literal channel only) may use. Redis takes any bytes; an empty name is no channel anyone
// means, and a name that the watcher reads as a pattern is no channel to publish to. On false,
// `reason` says what is wrong, in words for the user, with the name escaped.
bool CheckRedisChannelName(std::string_view name, bool patternsAllowed, std::string& reason);

}  // namespace veskcore
