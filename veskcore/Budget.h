#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace veskcore {

// The memory that events waiting in the process may take when VESK_MAX_BACKLOG is not set.
inline constexpr uint64_t kDefaultMaxBacklog = uint64_t{256} << 20;
// Below this, the largest message the daemon passes by default (1 MiB) would never fit.
inline constexpr uint64_t kLeastMaxBacklog = uint64_t{4} << 20;

// Reads a VESK_MAX_BACKLOG value: a number of bytes, optionally followed by k, M or G (powers
// of 1024), at least kLeastMaxBacklog. False, with `reason`, when it is none.
bool ParseMaxBacklog(std::string_view text, uint64_t& bytes, std::string& reason);

// What the events waiting in the process may take, in all: the events that the program has
// not printed yet and the messages that the client library has read and not yet handed to
// us. The library reads the daemon's socket on its own thread, without pause, so a backlog
// that the output cannot work off is cut here: an event that does not fit is lost (and
// reported, see Losses).
//
// The events may take a quarter of the budget without asking, and beyond it only what the
// library's queue of the subscription at hand leaves of half: the other half is for what
// the allocator keeps beside a backlog that turns over (see Budget.cpp). The library's queues
// of all the subscriptions together may hold a budget's worth of messages (their pending
// limits, shared out by the NATS transport's Listener): its reader outruns its delivery thread
// in every burst, by half a million small messages in a burst of a million, and drops what
// passes the limits; once the events' share is full, the delivery thread only counts and
// frees, and catches up. One process-wide account, since an event may outlive its
// subscription and its connection.
class Budget {
public:
    static Budget& Events();

    void SetLimit(uint64_t bytes);
    uint64_t Limit() const { return m_limit.load(std::memory_order_relaxed); }

    // Whether Take needs to know what the library's queue holds beside the event.
    bool NeedsQueued() const { return Held() > Limit() / 4; }  // past the events' free quarter

    // Charges `bytes` for an event about to be made, while the library's queue of its
    // subscription holds `queued` (see LibraryQueueCost; 0 unless NeedsQueued); false,
    // charging nothing, when they do not fit.
    bool Take(uint64_t bytes, uint64_t queued);

    // Whether Take could charge `bytes`, said without charging: an event that could not fit
    // even at its least size is lost before it is made.
    bool Fits(uint64_t bytes, uint64_t queued) const;
    void Give(uint64_t bytes) { m_held.fetch_sub(bytes, std::memory_order_relaxed); }
    uint64_t Held() const { return m_held.load(std::memory_order_relaxed); }

    // The pending limits of all the library's subscription queues together: a budget's worth.
    // Its count of bytes holds only payloads and headers, so the number of messages is bounded
    // too, by what a small message costs there.
    int LibraryMessageLimit() const;
    int LibraryByteLimit() const;
    // What the library's queue holding `messages` with `bytes` of payloads and headers costs.
    static uint64_t LibraryQueueCost(uint64_t messages, uint64_t bytes);

    // Gives the memory that a large backlog freed back to the system, now and then while it
    // is held and once it has drained: the allocator keeps freed memory otherwise. Called
    // from one thread, the presence clock.
    void ReturnFreedMemory();

private:
    bool within(uint64_t held, uint64_t queued) const;  // what Take and Fits allow

    std::atomic<uint64_t> m_limit{kDefaultMaxBacklog};
    std::atomic<uint64_t> m_held{0};
    bool m_grown = false;  // only ReturnFreedMemory touches these
    unsigned m_ticksSinceTrim = 0;
};

}  // namespace veskcore
