#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include <nats/nats.h>

namespace veskcore {

// The connection's reader: libnats' external event loop, one thread of ours that polls the
// connection's socket and lets the library read and write. Unlike the library's own reader,
// it stops reading while the process holds too much of what the daemon sent (see Backlog):
// the daemon then keeps the rest in its buffers for this client and slows the publishers
// down, so that a burst waits there rather than in our memory.
//
// The daemon cuts a client off whose socket takes in nothing for longer than its write
// deadline (10 s by default), and everything it held for that client is lost. So a pause
// lasts at most half a second; after one that long, the reader takes in everything the
// socket holds before it may pause again, and a backlog that the program cannot work off
// stays in memory, as it would without pauses. While someone waits for the daemon's answer
// (see RoundTrip), reading never pauses.
class ReadLoop {
public:
    ReadLoop() = default;
    ~ReadLoop();  // stops
    ReadLoop(const ReadLoop&) = delete;
    ReadLoop& operator=(const ReadLoop&) = delete;

    // Starts the thread; false when it cannot.
    bool Start();

    // Makes the connection that `options` will make use this loop.
    natsStatus UseFor(natsOptions* options);

    // Ends the thread. Only once the connection is closed: the library calls no more.
    void Stop();

    // Marks a thread's wait for the daemon's answer (a flush, a request): while one exists,
    // reading never pauses and the loop's thread does not sleep between polls.
    class RoundTrip {
    public:
        explicit RoundTrip(ReadLoop& loop);
        ~RoundTrip();
        RoundTrip(const RoundTrip&) = delete;
        RoundTrip& operator=(const RoundTrip&) = delete;

    private:
        ReadLoop& m_loop;
    };

private:
    using Clock = std::chrono::steady_clock;

    // The library's calls, from any of its threads, possibly under its own locks: each only
    // changes what the thread polls for, and wakes it.
    static natsStatus onAttach(void** userData, void* loop, natsConnection* connection, natsSock socket);
    static natsStatus onRead(void* userData, bool add);
    static natsStatus onWrite(void* userData, bool add);
    static natsStatus onDetach(void* userData);

    void run();
    template <class Step>
    void change(Step step);  // runs step(*this) under m_mutex, then wakes the thread
    void wake();
    void forget(uint64_t socketNumber);  // stops polling that socket, unless another came since

    // Whether reading pauses now. Never under m_mutex: it asks the library.
    bool paused(natsConnection* connection, Clock::time_point now);
    uint64_t backlog(natsConnection* connection);
    uint64_t unhandedMessages(natsConnection* connection);

    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId;
    int m_wakeFd = -1;  // an eventfd

    std::mutex m_mutex;
    natsConnection* m_connection = nullptr;  // guarded by m_mutex
    int m_socket = -1;                       // guarded by m_mutex; -1 when there is none to poll
    uint64_t m_socketNumber = 0;             // guarded by m_mutex; counts the attached sockets
    bool m_reading = false;                  // guarded by m_mutex
    bool m_writing = false;                  // guarded by m_mutex
    bool m_stopping = false;                 // guarded by m_mutex
    std::atomic<int> m_roundTrips{0};

    // Only the loop's thread uses these.
    natsStatistics* m_statistics = nullptr;
    bool m_paused = false;
    bool m_draining = false;  // after the longest pause: read until the socket is empty
    Clock::time_point m_pausedAt;
    uint64_t m_handedAtCheck = 0;
    Clock::time_point m_handedChangedAt;
    uint64_t m_unseenMessages = 0;  // read by the library and never handed to us (see paused)
};

}  // namespace veskcore
