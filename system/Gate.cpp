#include "system/Gate.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Long enough for a producer that posts every microsecond or so to post again, short enough
// that a waiter on a quiet queue spends next to nothing: at 10,000 items a second, 1 %.
constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(1);

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

kovGate::kovGate(bool open) : m_open(open) {}

// The store of m_open and the load of m_sleepers here, and their counterparts in Wait, are
// sequentially consistent: either the sleeper's look finds the gate open, or this Open finds
// it counted, and then wakes it under the mutex, which the sleeper holds from its count to
// its wait.
void kovGate::Open()
{
    open().store(true);
    if (m_sleepers.load() == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_opened.notify_all();
}

void kovGate::Close()
{
    open().store(false, std::memory_order_relaxed);
}

bool kovGate::spinUntilOpen()
{
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < 16; ++i) {
            if (open().load(std::memory_order_acquire)) return true;
            relax();
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void kovGate::Wait()
{
    if (open().load(std::memory_order_acquire) || spinUntilOpen()) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sleepers.fetch_add(1);
    while (!open().load()) m_opened.wait(lock);
    m_sleepers.fetch_sub(1, std::memory_order_relaxed);
}
