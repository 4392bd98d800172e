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

    uint32 Get() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32> m_value;
};
