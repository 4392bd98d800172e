#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veskbase/DaemonUrl.h"
#include "veskcore/Transport.h"
#include "veskbase/redis/RedisConnection.h"
#include "veskcore/redis/RedisSubscriber.h"

namespace veskcore {

class RedisSubscription;

// The slot of a Redis Cluster that `channel` is in, as Redis hashes a key: CRC16 of the name,
// or of its hash tag (the text between the first '{' and the next '}', when not empty),
// modulo 16384.
int RedisSlotOf(std::string_view channel);

// The slots of a cluster and the master that serves each range, from CLUSTER SLOTS' reply; an
// empty host is the host of the node that answered, `asked`.
struct RedisSlotRange {
    int first = 0;
    int last = 0;
    RedisServer master;
};
std::vector<RedisSlotRange> ReadClusterSlots(const redisReply* reply, const RedisServer& asked);

// The shard channels of a Redis Cluster: each is subscribed (SSUBSCRIBE) on a connection to
// the master that serves its slot, one RedisSubscriber for each such node. A channel goes
// where its slot is served: at once when the node answers MOVED or drops the channel as its
// slot moves away (a "sunsubscribe" that nobody asked for), and every kAskAgainPeriod while a
// node is out of reach, in case another took its slots over. The node's connection tells its
// own outages on standard error; a subscription of a moved channel is not told as not held,
// for nothing can be published to a slot on its way (the publisher is sent on too).
//
// Locks: m_placeMutex is held across the subscribers' Add and Remove for one subscription;
// m_mutex only briefly, and also under a subscriber's lock (Moved): it is never held while a
// subscriber is called.
class RedisShards final : public RedisShardMoves {
public:
    RedisShards(TransportEvents& events, const DaemonUrls& daemon);
    ~RedisShards();  // closes every node's connection
    RedisShards(const RedisShards&) = delete;
    RedisShards& operator=(const RedisShards&) = delete;

    // Takes the cluster's slots, read from `node` (a member), and starts following them;
    // false, with `reason`, when they cannot be read.
    bool Start(RedisConnection& node, std::vector<RedisServer> members, std::string& reason);

    // Subscribes `subscription`'s shard events on the node that serves the channel's slot,
    // and waits for the node's answer, following a MOVED.
    RedisAnswer Add(RedisSubscription& subscription);

    // Takes them out, and returns once no node hands them a message any more.
    void Remove(RedisSubscription& subscription);

private:
    struct Node {
        DaemonUrls daemon;  // as the node's connection shows it: the node itself
        std::unique_ptr<RedisSubscriber> subscriber;
    };

    void Moved(const std::string& channel) override;  // any node's threads
    void route();  // the router's thread

    // The subscriber of the node that serves `slot` as far as the slots read last say, made
    // and connected when it is the first for that node; null, with `reason`, when it cannot
    // connect. Under m_placeMutex.
    RedisSubscriber* nodeFor(int slot, std::string& reason);
    // Reads the slots anew from any member that answers; false when none does.
    bool readSlots();
    // Subscribes `subscription` where its slot is served, leaving where it was; under
    // m_placeMutex.
    RedisAnswer place(RedisSubscription& subscription);

    TransportEvents& m_events;
    const DaemonUrls& m_daemon;

    std::mutex m_placeMutex;
    std::map<RedisSubscription*, RedisSubscriber*> m_placed;  // guarded by m_placeMutex; null: nowhere yet

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<RedisSlotRange> m_slots;                  // guarded by m_mutex
    std::vector<RedisServer> m_members;                   // guarded by m_mutex
    std::map<std::string, std::unique_ptr<Node>> m_nodes;  // by the node's address; guarded by m_mutex, never erased
    std::set<std::string> m_moved;                         // channels to place anew; guarded by m_mutex
    bool m_stopping = false;                               // guarded by m_mutex
    std::thread m_router;
};

}  // namespace veskcore
