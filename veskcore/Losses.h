#pragma once

#include <atomic>
#include <cstdint>

namespace veskcore {

// The events of one subscription that never reached its sinks: those that did not fit into
// the backlog (counted here as they are lost) and those that the library dropped from its
// queue (it keeps the count). Each occasion is reported once, with its count, when a tick of
// the presence clock finds that no more were lost since the last tick.
class Losses {
public:
    // Any thread.
    void Add() { m_lost.fetch_add(1, std::memory_order_relaxed); }

    // The presence clock, with the library's count so far: how many to report now, or 0
    // while losses go on or none are due.
    uint64_t DueAtTick(uint64_t droppedByLibrary);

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
};

}  // namespace veskcore
