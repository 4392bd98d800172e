#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace veskcore {

// How often a loss that goes on is told, at the least: on standard error, and to the sinks.
inline constexpr std::chrono::seconds kLossReportPeriod{1};

// The events of one subscription that never reached its sinks: those that did not fit into
// the backlog (counted here as they are lost) and those that the library dropped from its
// queue (it keeps the count). Standard error hears of them on the presence clock: once a
// second while losses go on, and at once when a tick finds that no more were lost since the
// last one.
class Losses {
public:
    using Clock = std::chrono::steady_clock;

    // Any thread.
    void Add(uint64_t count) { m_lost.fetch_add(count, std::memory_order_relaxed); }

    // The presence clock, with the library's count so far: how many to report now, or 0
    // while none are due.
    uint64_t DueAtTick(uint64_t droppedByLibrary, Clock::time_point now);

    // At the end: whatever has not been reported yet.
    uint64_t Remaining(uint64_t droppedByLibrary);

private:
    uint64_t total(uint64_t droppedByLibrary) const
    {
        return m_lost.load(std::memory_order_relaxed) + droppedByLibrary;
    }

    std::atomic<uint64_t> m_lost{0};
    // Only the presence clock and the end touch these, one after the other.
    uint64_t m_atLastTick = 0;
    uint64_t m_reported = 0;
    Clock::time_point m_lastReport;  // of a loss that went on
};

}  // namespace veskcore
