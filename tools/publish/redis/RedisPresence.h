#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/publish/Bus.h"
#include "tools/publish/redis/RedisLink.h"
#include "veskbase/redis/RedisConnection.h"

// The publisher's side of the presence convention on Redis. It subscribes to
// _VESK.PRESENCE.<channel>, which makes the channel known to the daemon (PUBSUB CHANNELS), and
// to _VESK.PROBE; it publishes "up <id>" on _VESK.PUBSTATE.<channel> at the start, whenever
// asked and on every probe, and "down <id>" at the end, and nothing after. A probe's PUBLISH
// counts this subscription among its receivers, which tells the watcher that a publisher
// heard it. A thread of its own reads the subscriptions, and subscribes again when the
// daemon comes back.
class RedisPresence final : public PublisherPresence {
public:
    RedisPresence(const veskcore::DaemonUrls& daemon, std::string id, const std::vector<std::string>& channels);
    ~RedisPresence() override;  // stops listening
    RedisPresence(const RedisPresence&) = delete;
    RedisPresence& operator=(const RedisPresence&) = delete;

    bool Start() override;
    void Announce() override;
    void Close() override;

private:
    // A subscriber connection with every subscription of the convention on it; null, with
    // `reason`, when the daemon cannot be reached or refuses one.
    std::unique_ptr<veskcore::RedisConnection> subscribe(std::string& reason);
    void listen(veskcore::RedisConnection* connection);  // the listener's thread
    void publishState(const char* state);                // under m_mutex

    const veskcore::DaemonUrls& m_daemon;
    const std::string m_id;
    std::vector<std::string> m_stateChannels;
    std::vector<std::string> m_subscribed;  // the presence channels and the probe's

    std::mutex m_mutex;  // keeps every "up" ahead of the "down"
    std::condition_variable m_wake;
    std::unique_ptr<RedisLink> m_states;                      // guarded by m_mutex
    std::unique_ptr<veskcore::RedisConnection> m_subscriber;  // guarded by m_mutex; replaced by the listener
    bool m_present = false;   // guarded by m_mutex: from Start until Close
    bool m_stopping = false;  // guarded by m_mutex
    std::thread m_listener;
};
