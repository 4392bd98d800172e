#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "veskbase/DaemonUrl.h"
#include "veskcore/Transport.h"
#include "veskbase/redis/RedisConnection.h"
#include "veskcore/redis/RedisShards.h"
#include "veskcore/redis/RedisSubscriber.h"

namespace veskcore {

// VESK on Redis, through hiredis's synchronous API: the subscriber connection (see
// RedisSubscriber) and a connection for the commands that have replies of their own
// (PUBLISH, PUBSUB, CLUSTER NODES), made anew when it fails. A probe is a PUBLISH to
// _VESK.PROBE, whose count of receivers says whether any publisher heard it; a thread of ours
// sends it, so that the control sequence never waits for the daemon.
//
// Lock order: m_commandMutex, then the subscriber's lock (Learn); m_probeMutex is taken alone.
class RedisTransport final : public Transport {
public:
    // Connects to `daemon`; null, with `error`, when that fails.
    static std::unique_ptr<Transport> Connect(TransportEvents& events, DaemonUrls daemon, std::string& error);

    ~RedisTransport() override;

    const std::string& Daemon() const override { return m_daemon.shown; }
    bool CheckChannelName(const std::string& name, bool subscribing, std::string& reason) const override;
    SubscribeOutcome Subscribe(const std::string& name, ChannelFeed& feed) override;
    bool Publish(const std::string& name, const char* eventId, const void* data, uint32_t size,
                 std::string& reason) override;
    bool ListChannels(std::set<std::string>& channels, std::string& reason) override;
    void SendProbe(uint64_t number) override;

private:
    RedisTransport(TransportEvents& events, DaemonUrls daemon);

    bool connect(std::string& error);

    // A command on the command connection, connecting first where it failed before; null, with
    // `reason`, when the daemon cannot be reached. Under m_commandMutex.
    RedisReply command(const std::vector<std::string_view>& arguments, std::string& reason);

    // Runs `ask` on every node of the daemon: the command connection's, then, in a Redis
    // Cluster, each other member on a connection of its own. False, with `reason`, when a node
    // cannot be reached or `ask` says so. Under m_commandMutex.
    using Ask = std::function<bool(RedisConnection& node, std::string& reason)>;
    bool forEachNode(const Ask& ask, std::string& reason);

    // Every member of a Redis Cluster may take the place of a server that has gone.
    void learnClusterMembers();

    // Whether the daemon offers shard channels, after its `answer` to an SSUBSCRIBE; the
    // first answer that says it does not turns the shards off.
    bool offersShards(const RedisAnswer& answer);

    void probe();  // the prober's thread
    bool countProbeReceivers(uint64_t number, long long& receivers);

    TransportEvents& m_events;
    const DaemonUrls m_daemon;
    const std::vector<RedisServer> m_servers;  // those of VESK_DAEMON; the subscriber knows those learned too

    std::mutex m_commandMutex;  // held for a command and its reply, or a whole listing
    std::unique_ptr<RedisConnection> m_commands;  // guarded by m_commandMutex; null until needed after a failure

    std::thread m_prober;
    std::mutex m_probeMutex;
    std::condition_variable m_probeWanted;
    uint64_t m_probeNumber = 0;   // the last probe asked for; guarded by m_probeMutex
    uint64_t m_probeSent = 0;     // the last one sent; guarded by m_probeMutex
    bool m_stopping = false;      // guarded by m_probeMutex

    // Whether each channel is also subscribed in its shard, until the daemon says that it has
    // no shards; in a Redis Cluster on the node that serves its slot.
    std::atomic<bool> m_shardsOffered{true};
    bool m_cluster = false;  // set by connect only
    RedisShards m_shards;

    RedisSubscriber m_subscriber;  // last: its thread calls out until it is destroyed, first
};

}  // namespace veskcore
