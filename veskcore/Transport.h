#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace veskcore {

class Event;

// The seam between what every bus needs and what one bus does. The bus-neutral client
// (Connector, Subscription, Registration, the control sequence, the publisher set, events and
// their escaping) speaks to the daemon only through a Transport; a transport speaks back
// through TransportEvents and, for each subscription, a ChannelFeed.
//
// A transport calls back on threads of its own (its library's reader, delivery and callback
// threads): every such call only counts, posts to the control sequence or hands an event on,
// and never waits for the control sequence.
//
// The other way round, the control sequence never waits for the daemon: the methods that it
// calls (Transport::SendProbe, TransportSubscription::Dropped) return at once, whatever the
// daemon does, and take no lock that is held across a round trip to the daemon or across a
// reconnection. Whatever has to wait for the daemon runs on a thread of the transport's own;
// a frozen daemon must not hold back the publisher states and connection states of the
// subscriptions that it already serves.

// What the transport tells the client of its connection. Any of the transport's threads.
class TransportEvents {
public:
    // Lost: nothing comes in until Restored, when every subscription is back on the daemon.
    virtual void ConnectionLost() = 0;
    virtual void ConnectionRestored() = 0;

    // The daemon's answer to the probe `number` (see Transport::SendProbe): `noPublisher` when
    // it said that no publisher anywhere can hear a probe.
    virtual void ProbeAnswered(uint64_t number, bool noPublisher) = 0;

protected:
    ~TransportEvents() = default;
};

// Where the transport hands what arrives for one subscription.
class ChannelFeed {
public:
    // An event, on the transport's delivery thread, one at a time per subscription and in the
    // order received; the feed takes its own reference if it keeps it.
    virtual void Deliver(Event* event) = 0;

    // Events lost before they were made (they did not fit into the backlog's budget), at this
    // place among the events: on the delivery thread, in the order of Deliver.
    virtual void Lost(uint64_t count) = 0;

    // Events missing at this place among the events that are counted elsewhere (the library's
    // drops, see TransportSubscription::Dropped), for the sinks to hear where they are; on the
    // delivery thread, in the order of Deliver.
    virtual void Missing(uint64_t count) = 0;

    // A publisher's announcement of its state on `channel` (see Presence.h).
    virtual void Announced(std::string_view channel, std::string_view publisher, std::string_view state) = 0;

    // Everything that arrived before the connection was lost has been handed on, where the
    // transport's delivery was behind when it was lost (see TransportSubscription::CaughtUp).
    // On the delivery thread.
    virtual void CaughtUp() {}

    // Whether the daemon holds this subscription, told whenever that changes apart from the
    // connection: false with the daemon's `refusal` (escaped) when it refused the subscription
    // (at a reconnection, or while connected), or with "" when it has not answered the check
    // yet; true once it confirmed it again. Until then the subscription's state is NOT
    // CONNECTED, whatever the connection's. A transport that calls it from Subscribe or from a
    // reconnection does so before it reports the outcome or ConnectionRestored, so that no sink
    // is told "Connected" in between. The transport asks again for a refused or unconfirmed
    // subscription at every reconnection and every kAskAgainPeriod. Any of its threads.
    virtual void Held(bool held, std::string refusal) = 0;

protected:
    ~ChannelFeed() = default;
};

// One subscription on the daemon: its events and its publishers' announcements.
class TransportSubscription {
public:
    virtual ~TransportSubscription() = default;  // ends it, if End did not

    // Ends the subscription on the daemon and returns once the transport calls its feed no more.
    // Not on a thread of the transport.
    virtual void End() = 0;

    // The events that the bus's client library dropped before they were handed on, in all.
    // Also on the control sequence: returns at once (see above).
    virtual uint64_t Dropped() = 0;

    // Whether everything that arrived before the connection was last lost has been handed on
    // to the feed (see ChannelFeed::CaughtUp), so that the sinks may hear of the loss after it.
    virtual bool CaughtUp() { return true; }

    // Whether announcements of its publishers wait in the transport, not handed on yet (behind
    // a backlog of events): no publisher is silent while they do.
    virtual bool AnnouncementsWaiting() { return false; }
};

// How often a transport asks again for a subscription that the daemon refused or has not
// confirmed: permissions may be granted again, and a stalled daemon may answer.
inline constexpr std::chrono::seconds kAskAgainPeriod{5};

// What a subscription came to. It failed when `error` is set; `subscription` may then still be
// set, for one that went out to the daemon and may call its feed until it ends. Its end waits,
// which the caller of Subscribe, maybe inside a sink's callback, cannot always do at once.
struct SubscribeOutcome {
    std::unique_ptr<TransportSubscription> subscription;
    std::string error;                   // why it failed, when it did
    std::string publisherStatesRefusal;  // the daemon refused the publishers' states only; escaped
};

class Transport {
public:
    virtual ~Transport() = default;

    // The daemon's address as it may be shown: user information masked.
    virtual const std::string& Daemon() const = 0;

    // Whether `name` is a channel of this bus; `subscribing` admits wildcards.
    virtual bool CheckChannelName(const std::string& name, bool subscribing, std::string& reason) const = 0;

    // Subscribes `feed` to the channel `name` (a checked name) and to its publishers' states,
    // and asks the daemon whether it allows both. Only the daemon's refusal fails it: one that
    // the daemon has not answered in time is kept, told as not held (Held(false, "")) until
    // the daemon confirms it.
    virtual SubscribeOutcome Subscribe(const std::string& name, ChannelFeed& feed) = 0;

    // Publishes one event on the channel `name` (a checked name); `eventId` may be null.
    virtual bool Publish(const std::string& name, const char* eventId, const void* data, uint32_t size,
                         std::string& reason) = 0;

    // The channels that the daemon knows, escaped.
    virtual bool ListChannels(std::set<std::string>& channels, std::string& reason) = 0;

    // Asks every publisher to announce itself; the answer comes as ProbeAnswered(number, ...).
    // Nothing when it cannot be sent: without an answer, the client waits for announcements.
    // On the control sequence: it only hands the probe to a thread of the transport, and
    // returns at once (see above).
    virtual void SendProbe(uint64_t number) = 0;
};

// Reads VESK_DAEMON and connects the transport of the bus that its scheme names, reading that
// bus's settings from the environment; null, with `error`, when that fails.
std::unique_ptr<Transport> ConnectTransport(TransportEvents& events, std::string& error);

// Makes ConnectTransport call `maker` instead, until it is given an empty one: the tests of the
// bus-neutral client put a fake daemon behind the seam. Only while no connector exists.
using TransportMaker = std::function<std::unique_ptr<Transport>(TransportEvents& events, std::string& error)>;
void SetTransportMakerForTesting(TransportMaker maker);

}  // namespace veskcore
