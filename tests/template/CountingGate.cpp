// A kovGate that behaves like the runtime's and counts its Open and Close calls. The gate test
// links this instead of the runtime library.
#include "CountingGate.h"

#include "system/Gate.h"

GateCalls gateCalls;

kovGate::kovGate(bool open) : m_open(open) {}

void kovGate::Open()
{
    ++gateCalls.opens;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_opened.notify_all();
}

void kovGate::Close()
{
    ++gateCalls.closes;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
}

void kovGate::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_opened.wait(lock, [this] { return m_open; });
}
