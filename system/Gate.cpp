#include "system/Gate.h"

kovGate::kovGate(bool open) : m_open(open) {}

// Notifies under the lock: a waiter that returns may destroy the gate at once, and must not
// find the condition variable still in use.
void kovGate::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_opened.notify_all();
}

void kovGate::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
}

void kovGate::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_opened.wait(lock, [this] { return m_open; });
}
