#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace veskcore {

// A thread of our own that calls a function at a fixed period until stopped.
class Ticker {
public:
    Ticker() = default;
    ~Ticker();  // stops
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // Starts calling `tick` every `period`; false when the thread cannot be made.
    bool Start(std::chrono::milliseconds period, std::function<void()> tick);

    // Returns once the thread has ended; a tick in progress completes first.
    void Stop();

private:
    void run(std::chrono::milliseconds period);

    std::function<void()> m_tick;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;  // guarded by m_mutex
};

}  // namespace veskcore
