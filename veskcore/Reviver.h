#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace veskcore {

// Makes a new connection whenever the library gives one up for good (after repeated
// authorisation failures, a fatal protocol error, a connection closed by the daemon): the
// library's own reconnection then never tries again, and a watcher would look alive while it
// hears nothing. A thread of ours tries until an attempt succeeds, waiting longer after each
// failure, up to a few seconds, and says on standard error why the daemon cannot be reached,
// once per distinct reason in each outage, and when it is connected again.
class Reviver {
public:
    // Makes a new connection and restores every subscription on it; false with `reason`.
    using Attempt = std::function<bool(std::string& reason)>;

    Reviver() = default;
    ~Reviver();  // stops
    Reviver(const Reviver&) = delete;
    Reviver& operator=(const Reviver&) = delete;

    // `daemon` names the servers in the messages, masked.
    bool Start(std::string daemon, Attempt attempt);

    // The library has closed the connection for `reason`: connect anew. Any thread; returns
    // at once.
    void Revive(const std::string& reason);

    // Returns once the thread has ended; an attempt in progress completes first.
    void Stop();

private:
    void run();
    void say(const std::string& line, const std::string& reason);  // under m_mutex; once per reason

    std::string m_daemon;
    Attempt m_attempt;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;             // guarded by m_mutex
    bool m_stopping = false;           // guarded by m_mutex
    std::set<std::string> m_reasons;   // said in this outage; guarded by m_mutex
};

}  // namespace veskcore
