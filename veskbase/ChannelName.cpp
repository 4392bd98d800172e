#include "veskbase/ChannelName.h"

#include "veskbase/Escape.h"

namespace veskcore {

bool JudgeChannelName(std::string_view name, size_t maxLength, const std::string& fault, std::string& reason)
{
    if (name.size() > maxLength) {
        reason = "a name of " + std::to_string(name.size()) + " bytes is not a valid channel name: the daemon takes at most " +
                 std::to_string(maxLength) + " bytes";
        return false;
    }
    if (fault.empty()) return true;
    // A char, not "'": GCC 12 warns of an overlap that cannot be in "'" + std::string&& (-Wrestrict).
    reason = '\'' + EscapeBusText(name) + "' is not a valid channel name: " + fault;
    return false;
}

}  // namespace veskcore
