#include "veskcore/Presence.h"

namespace veskcore {

void PublisherSet::Announce(std::string_view channel, std::string_view publisher, std::string_view state,
                            Clock::time_point now)
{
    std::pair<std::string, std::string> key(publisher, channel);
    if (state == "up") m_lastHeard[std::move(key)] = now;
    else if (state == "down") m_lastHeard.erase(key);
}

void PublisherSet::Expire(Clock::time_point now)
{
    for (auto it = m_lastHeard.begin(); it != m_lastHeard.end();) {
        if (now - it->second > kPublisherSilenceLimit) it = m_lastHeard.erase(it);
        else ++it;
    }
}

}  // namespace veskcore
