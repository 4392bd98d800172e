#include "veskbase/redis/RedisChannelName.h"

#include "veskbase/Escape.h"

namespace veskcore {

bool IsRedisPattern(std::string_view name)
{
    return name.find_first_of("*?[") != std::string_view::npos;
}

bool CheckRedisChannelName(std::string_view name, bool patternsAllowed, std::string& reason)
{
    if (name.empty()) {
        reason = "'' is not a valid channel name: the name is empty";
        return false;
    }
    if (patternsAllowed || !IsRedisPattern(name)) return true;
    // A char, not "'": GCC 12 warns of an overlap that cannot be in "'" + std::string&& (-Wrestrict).
    reason = '\'' + EscapeBusText(name) +
             "' is not a valid channel name: a glob character ('*', '?' or '[') makes it a pattern, which cannot be "
             "published to";
    return false;
}

}  // namespace veskcore
