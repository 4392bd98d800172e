#pragma once

#include <pthread.h>

// A lock for short critical sections that two busy threads take in turn, as the dispatch
// queue's: a waiter spins briefly before it sleeps, since the holder is about to let go, and
// a sleep and a wake-up cost more than the section itself.
class kovFastMutex {
public:
    kovFastMutex() = default;
    ~kovFastMutex() { pthread_mutex_destroy(&m_mutex); }
    kovFastMutex(const kovFastMutex&) = delete;
    kovFastMutex& operator=(const kovFastMutex&) = delete;

    void Lock() { pthread_mutex_lock(&m_mutex); }
    void Unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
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
