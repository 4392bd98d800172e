#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "veskcore/Transport.h"
#include "veskcore/redis/RedisSubscriber.h"

namespace veskcore {

// One subscription to a channel or pattern S on Redis: S for its events, and
// _VESK.PUBSTATE.S for the presence of its publishers (a pattern S hears the publishers of
// every channel it covers). A channel S is also S in its shard (SSUBSCRIBE), where the daemon
// has shard channels: what SPUBLISH sends there reaches no SUBSCRIBE. All of them come from
// the subscriber connection's reading thread.
class RedisShards;

class RedisSubscription final : public TransportSubscription {
public:
    RedisSubscription(RedisSubscriber& subscriber, std::string channel, ChannelFeed& feed);
    ~RedisSubscription() override;  // ends

    // What Subscribe makes for it: its publishers' states, then its events, then for a
    // channel those of its shard.
    RedisSubscriber::Entry PublisherStates() const;
    RedisSubscriber::Entry Events() const;
    RedisSubscriber::Entry ShardEvents() const;

    // The daemon refused the publishers' states: only the events come.
    void GiveUpPublisherStates();
    // The daemon took the subscription in the channel's shard too: on the subscriber
    // connection, or in a Redis Cluster on the node of `shards` that serves it.
    void KeepShardEvents(RedisShards* shards)
    {
        m_hasShardEvents = true;
        m_shards = shards;
    }

    // Whether the daemon holds the subscription for `role`'s events, apart from the
    // connection; the feed hears whether it holds all of them (see ChannelFeed::Held). The
    // subscribers' threads, under the lock of the one that holds it.
    void Held(RedisRole role, bool held, const std::string& refusal);

    void End() override;
    // Nothing is dropped before it is handed on: the reading thread takes every message in.
    uint64_t Dropped() override { return 0; }

    // A message on `channel` for `role`, with `unread` bytes read behind it. The reading
    // thread of a subscriber, one message at a time: in a Redis Cluster the shard's events
    // come from the node that serves it, the others from the subscriber connection.
    void Hear(RedisRole role, std::string_view channel, std::string_view payload, size_t unread);

private:
    void event(std::string_view channel, std::string_view payload, size_t unread);
    void announcement(std::string_view channel, std::string_view payload);

    RedisSubscriber& m_subscriber;
    const std::string m_channel;
    ChannelFeed& m_feed;
    const bool m_hidesConventionTraffic;  // the name itself does not start with "_VESK."
    bool m_hasPublisherStates = true;     // only Subscribe and End touch it, never at once
    bool m_hasShardEvents = false;        // as m_hasPublisherStates
    RedisShards* m_shards = nullptr;      // as m_hasPublisherStates
    std::mutex m_holdMutex;
    std::string m_refusals[2];            // of the events and the shard's events; guarded by m_holdMutex
    bool m_heldTold = true;               // what the feed heard last; guarded by m_holdMutex
    std::mutex m_eventMutex;              // one event at a time, from whichever reading thread
    bool m_ended = false;
    uint64_t m_eventCount = 0;            // guarded by m_eventMutex
};

}  // namespace veskcore
