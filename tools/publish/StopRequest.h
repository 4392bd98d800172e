#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A request to stop, raised once from any thread (a signal, the end of the work) and watched
// by threads that wait for something else meanwhile.
class StopRequest {
public:
    void Raise()
    {
        std::lock_guard lock(m_mutex);
        m_raised = true;
        m_changed.notify_all();
    }

    bool IsRaised() const
    {
        std::lock_guard lock(m_mutex);
        return m_raised;
    }

    // True when the request came before `deadline`.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [this] { return m_raised; });
    }

    void Wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_raised; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;  // guarded by m_mutex
};
