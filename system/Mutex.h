#pragma once

#include <mutex>

class kovFastMutex {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// Holds a kovFastMutex locked for its own lifetime.
class kovAutoLockFastMutex {
public:
    explicit kovAutoLockFastMutex(kovFastMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~kovAutoLockFastMutex() { m_mutex.Unlock(); }
    kovAutoLockFastMutex(const kovAutoLockFastMutex&) = delete;
    kovAutoLockFastMutex& operator=(const kovAutoLockFastMutex&) = delete;

private:
    kovFastMutex& m_mutex;
};
