/*
 * Turns the messages of one channel or pattern into calls on its ChannelFeed. Its entries name
 * what the subscriber is to register; from then on Hear is called on a reading thread and sends
 * publishers' states to announcement and the rest to event, which numbers, budgets and delivers
 * them. Refusals take a path of their own through Held. End takes the registrations out again, and
 * the destructor runs it too.
 */
#include "veskcore/redis/RedisSubscription.h"

#include "veskcore/Budget.h"
#include "veskbase/Convention.h"
#include "veskcore/Event.h"
#include "veskcore/redis/RedisShards.h"

namespace veskcore {

RedisSubscription::RedisSubscription(RedisSubscriber& subscriber, std::string channel, ChannelFeed& feed)
    : m_subscriber(subscriber),
      m_channel(std::move(channel)),
      m_feed(feed),
      m_hidesConventionTraffic(!m_channel.starts_with(kConventionPrefix))
{
}

RedisSubscription::~RedisSubscription()
{
    End();
}

RedisSubscriber::Entry RedisSubscription::PublisherStates() const
{
    return {std::string(kPublisherStatePrefix) + m_channel, RedisRole::PublisherStates};
}

RedisSubscriber::Entry RedisSubscription::Events() const
{
    return {m_channel, RedisRole::Events};
}

RedisSubscriber::Entry RedisSubscription::ShardEvents() const
{
    return {m_channel, RedisRole::ShardEvents};
}

void RedisSubscription::Held(RedisRole role, bool held, const std::string& refusal)
{
    const std::lock_guard<std::mutex> lock(m_holdMutex);
    // An empty string stands for held.
    m_refusals[role == RedisRole::Events ? 0 : 1] = held ? std::string() : refusal;
    // The feed hears the first refusal and then the end of the last: one of the two answered
    // before the other is no news.
    const std::string& first = m_refusals[0].empty() ? m_refusals[1] : m_refusals[0];
    // If the events are refused with A and then the shard's with B, the feed hears only A; when
    // the events are taken again B remains, so nothing is said until the shard's are taken too.
    if (first.empty() == m_heldTold) return;
    m_heldTold = first.empty();
    m_feed.Held(m_heldTold, first);
}

void RedisSubscription::GiveUpPublisherStates()
{
    m_subscriber.Remove(*this, PublisherStates());
    m_hasPublisherStates = false;
}

void RedisSubscription::End()
{
    // The destructor calls this again after an explicit End, which must not remove twice.
    if (m_ended) return;
    m_ended = true;
    m_subscriber.Remove(*this, Events());
    if (m_hasShardEvents && m_shards != nullptr) m_shards->Remove(*this);
    if (m_hasShardEvents && m_shards == nullptr) m_subscriber.Remove(*this, ShardEvents());
    if (m_hasPublisherStates) m_subscriber.Remove(*this, PublisherStates());
}

void RedisSubscription::Hear(RedisRole role, std::string_view channel, std::string_view payload, size_t unread)
{
    if (role != RedisRole::PublisherStates)
        event(channel, payload, unread);
    else
        announcement(channel, payload);
}

void RedisSubscription::event(std::string_view channel, std::string_view payload, size_t unread)
{
    // A pattern such as "*" also matches the presence convention's traffic.
    if (m_hidesConventionTraffic && channel.starts_with(kConventionPrefix)) return;
    // Held through Deliver, so that two reading threads cannot hand events on out of the order of
    // their numbers.
    const std::lock_guard<std::mutex> lock(m_eventMutex);
    // Counted before the budget is asked: if event 5 does not fit, the next is still 6.
    ++m_eventCount;
    const uint64_t queued = Budget::Events().NeedsQueued() ? unread : 0;
    EventContent content;
    content.channel = channel;
    content.data = payload;
    content.sequence = m_eventCount;  // Redis carries no id: the event's id is its number
    Event* event = Budget::Events().Fits(channel.size() + payload.size(), queued) ? Event::Create(content, queued) : nullptr;
    if (event == nullptr) {
        m_feed.Lost(1);
        return;
    }
    m_feed.Deliver(event);
    event->Release();
}

void RedisSubscription::announcement(std::string_view channel, std::string_view payload)
{
    // "up <publisher>" or "down <publisher>" on _VESK.PUBSTATE.<channel>
    const size_t space = payload.find(' ');
    // Without a name behind the prefix there is no channel to announce, and substr would throw on
    // a shorter one.
    if (space == std::string_view::npos || channel.size() <= kPublisherStatePrefix.size()) return;
    // "up p1" on _VESK.PUBSTATE.orders becomes Announced("orders", "p1", "up").
    m_feed.Announced(channel.substr(kPublisherStatePrefix.size()), payload.substr(space + 1), payload.substr(0, space));
}

}  // namespace veskcore
