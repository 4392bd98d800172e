#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "veskbase/Convention.h"

namespace veskcore {

// How long a publisher counts as present after its last announcement.
inline constexpr std::chrono::seconds kPublisherSilenceLimit{3};

// A publisher silent for kPublisherSilenceLimit is asked again (a probe) before it is declared
// gone: the daemon's answer, then this long for the announcements that follow it, or at most
// kProbeAnswerWait for an answer: as long as a new sink waits for its first announcement, so that
// a daemon that answers nothing (frozen, cut off) still has the publisher declared gone soon.
inline constexpr std::chrono::milliseconds kAnnouncementAfterAnswer{200};
inline constexpr std::chrono::milliseconds kProbeAnswerWait{1000};

// How long a new sink waits for a first announcement before it hears "NOT CONNECTED".
inline constexpr std::chrono::milliseconds kFirstAnnouncementWait{1000};

// The publishers that one subscription has heard of, each by its id and channel, with the
// time of its last announcement. Not synchronised: its owner locks.
class PublisherSet {
public:
    using Clock = std::chrono::steady_clock;

    // Takes one message on kPublisherStatePrefix + channel: "up" enters or refreshes the
    // publisher, "down" takes it out; anything else is no announcement and is ignored.
    void Announce(std::string_view channel, std::string_view publisher, std::string_view state, Clock::time_point now);

    // Moves on the time of a publisher that is present already: false when it is not.
    bool Refresh(std::string_view channel, std::string_view publisher, Clock::time_point now);

    // Takes out every publisher silent for longer than kPublisherSilenceLimit: true when it took
    // out any. Called with times that never go back.
    bool Expire(Clock::time_point now);

    // Whether Expire at `now` may take any out.
    bool MayExpire(Clock::time_point now) const { return !m_lastHeard.empty() && now - m_oldest > kPublisherSilenceLimit; }

    // Counts every publisher as heard at `now`: its announcements may have been lost, not its
    // presence (the connection was cut, the process was frozen); a probe asks them again.
    void Renew(Clock::time_point now);

    void Clear() { m_lastHeard.clear(); }
    bool IsEmpty() const { return m_lastHeard.empty(); }

private:
    using Key = std::pair<std::string_view, std::string_view>;  // (id, channel)

    // Finds an entry by views, with no copy of either name.
    struct KeyLess {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a < b; }
    };

    std::map<std::pair<std::string, std::string>, Clock::time_point, KeyLess> m_lastHeard;  // (id, channel)
    // No announcement in m_lastHeard is older, so none is due before this has been silent too
    // long; announcements only get newer, so Expire need not look before then.
    Clock::time_point m_oldest;
};

}  // namespace veskcore
