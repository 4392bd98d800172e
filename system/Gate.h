#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// A manual-reset gate: it keeps its state until it is opened or closed again.
// Open and Close may be called from any thread; Wait blocks while the gate is closed.
//
// Wait spins for a few microseconds before it sleeps, and Open wakes only waiters that
// sleep: a consumer that keeps up with a fast producer finds the gate closed between nearly
// every two items, and a sleep and a wake-up for each would cost more than the item itself.
// Open still looks at the gate after a spinning waiter may have seen it open and returned,
// so whoever destroys the gate must know that every Open has returned (the dispatch queue
// knows it by its mutex, under which it opens the gate).
class kovGate {
public:
    explicit kovGate(bool open);
    kovGate(const kovGate&) = delete;
    kovGate& operator=(const kovGate&) = delete;

    void Open();
    void Close();

    // Returns once the gate is open, and leaves it open.
    void Wait();

private:
    bool spinUntilOpen();  // true when it opened within the spin
    std::atomic_ref<bool> open() { return std::atomic_ref<bool>(m_open); }

    // Read and written only through open(), by any thread, without the lock: a plain bool,
    // so that a stand-in gate (as the dispatch queue's test links) may keep it under its mutex.
    alignas(std::atomic_ref<bool>::required_alignment) bool m_open;
    std::atomic<int> m_sleepers{0};  // waiters between their last look and their wake-up
    std::mutex m_mutex;              // held to sleep and to wake the sleepers
    std::condition_variable m_opened;
};
