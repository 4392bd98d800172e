/*
 * Calls a function periodically on a thread of its own; Stop sets m_stopping under m_mutex, wakes
 * the wait and joins.
 */
#include "veskcore/Ticker.h"

#include <system_error>

namespace veskcore {

Ticker::~Ticker()
{
    Stop();
}

bool Ticker::Start(std::chrono::milliseconds period, std::function<void()> tick)
{
    m_tick = std::move(tick);
    try {
        m_thread = std::thread(&Ticker::run, this, period);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Ticker::Stop()
{
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Ticker::run(std::chrono::milliseconds period)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait begins after a tick returns: a 100 ms period with a 30 ms tick gives about 130 ms
    // between calls.
    while (!m_wake.wait_for(lock, period, [this] { return m_stopping; })) {
        lock.unlock();
        m_tick();
        lock.lock();
    }
}

}  // namespace veskcore
