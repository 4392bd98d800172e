#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veskbase/DaemonUrl.h"
#include "veskbase/redis/RedisConnection.h"

// A command connection of vesk-publish to Redis that comes back after the daemon went away.
// Redis passes a message on to whoever is subscribed at that moment and keeps nothing, so what
// is published while the daemon is gone is gone too: Publish drops it and connects anew, at
// most every kRetry, saying once per outage on standard error that it does. Not synchronised.
class RedisLink {
public:
    static constexpr std::chrono::milliseconds kRetry{250};

    // Connects to the first server of `daemon` that lets us in; null, with the last error set.
    static std::unique_ptr<RedisLink> Open(const veskcore::DaemonUrls& daemon);

    // Publishes `payload` on `channel`: queued, and sent with the replies of `batch`
    // publications read at once; false, with the last error set, when the daemon refused one.
    bool Publish(std::string_view channel, std::string_view payload, int batch);

    // Reads every reply still due; false, with the last error set, when the daemon refused one.
    bool Drain();

    // The publications dropped while the daemon was gone.
    unsigned long long Dropped() const { return m_dropped; }

private:
    RedisLink(const veskcore::DaemonUrls& daemon, std::unique_ptr<veskcore::RedisConnection> connection);

    bool connected();  // connects anew if the connection failed and the last try is old enough
    void lost(const std::string& reason);

    const veskcore::DaemonUrls& m_daemon;
    const std::vector<veskcore::RedisServer> m_servers;
    std::unique_ptr<veskcore::RedisConnection> m_connection;  // null while the daemon is gone
    std::chrono::steady_clock::time_point m_lastTry;
    bool m_said = false;  // the present outage has been told of
    int m_due = 0;        // replies not read yet
    unsigned long long m_dropped = 0;
};
