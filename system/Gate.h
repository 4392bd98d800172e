#pragma once

#include <condition_variable>
#include <mutex>

// A manual-reset gate: it keeps its state until it is opened or closed again.
// Open and Close may be called from any thread; Wait blocks while the gate is closed.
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
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open;  // guarded by m_mutex
};
