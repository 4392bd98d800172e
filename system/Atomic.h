#pragma once

#include <atomic>

#include "system/Types.h"

// A reference count that any thread may raise and lower.
class kovAtomic {
public:
    explicit kovAtomic(uint32 value) : m_value(value) {}

    // A new reference needs no ordering: the caller already holds one.
    uint32 Increment() { return m_value.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Acquire-release, so that the thread that drops the last reference sees every write
    // made by the threads that dropped theirs before.
    uint32 Decrement() { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    // Decrements as Decrement does and puts the new count into `count`; but a count of 0, which
    // has no reference left to drop, stays 0, and the result is false.
    bool TryDecrement(uint32& count)
    {
        uint32 value = m_value.load(std::memory_order_relaxed);
        do {
            if (value == 0) {
                count = 0;
                return false;
            }
        } while (!m_value.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
        count = value - 1;
        return true;
    }

    uint32 Get() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32> m_value;
};
