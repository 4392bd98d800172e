#include "system/Gate.h"

kovGate::kovGate(bool open) : m_open(open) {}

void kovGate::Open()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
    }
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
