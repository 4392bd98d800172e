/*
 * Keeps the time of each publisher's last announcement and drops the entries that have aged past
 * the limit. Refresh moves only the entry's own time, so m_oldest may lag behind the true oldest;
 * Expire scans once that bound has passed the limit, and the scan tightens it again.
 */
#include "veskcore/Presence.h"

#include <algorithm>

namespace veskcore {

void PublisherSet::Announce(std::string_view channel, std::string_view publisher, std::string_view state,
                            Clock::time_point now)
{
    if (state == "up") {
        if (Refresh(channel, publisher, now)) return;
        // Only an empty map needs a new bound: otherwise the one held is no later than this entry,
        // as times only get newer.
        if (m_lastHeard.empty()) m_oldest = now;
        m_lastHeard.emplace(std::pair<std::string, std::string>(publisher, channel), now);
    } else if (state == "down") {
        const auto it = m_lastHeard.find(Key(publisher, channel));
        if (it != m_lastHeard.end()) m_lastHeard.erase(it);
    }
}

bool PublisherSet::Refresh(std::string_view channel, std::string_view publisher, Clock::time_point now)
{
    const auto it = m_lastHeard.find(Key(publisher, channel));
    if (it == m_lastHeard.end()) return false;
    it->second = now;
    return true;
}

void PublisherSet::Renew(Clock::time_point now)
{
    for (auto& [key, lastHeard] : m_lastHeard) lastHeard = now;
    m_oldest = now;
}

bool PublisherSet::Expire(Clock::time_point now)
{
    if (!MayExpire(now)) return false;
    const size_t before = m_lastHeard.size();
    m_oldest = now;
    for (auto it = m_lastHeard.begin(); it != m_lastHeard.end();) {
        // Strictly longer: after exactly 3 s of silence a publisher still stays.
        if (now - it->second > kPublisherSilenceLimit) {
            it = m_lastHeard.erase(it);
        } else {
            m_oldest = std::min(m_oldest, it->second);
            ++it;
        }
    }
    return m_lastHeard.size() != before;
}

}  // namespace veskcore
