#pragma once

#include <string>

// A loopback port that takes connections but never answers: the kernel completes each
// connection, nobody accepts it, and no NATS server greets the client. A client waits there
// for its connect timeout.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string Url() const;  // "nats://127.0.0.1:<port>"

    // True once a client's connection waits in the queue, within `seconds`.
    bool WaitForClient(double seconds = 10) const;

private:
    int m_fd = -1;
    int m_port = 0;
};
