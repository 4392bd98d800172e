#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nats/nats.h>

#include "veskcore/Transport.h"
#include "veskcore/nats/Listener.h"
#include "veskcore/nats/PresenceRouter.h"

namespace veskcore {

class NatsTransport;

// One subscription to a channel S on NATS: the subscription to S for its events, and for the
// presence of its publishers either one to _VESK.PUBSTATE.S (a wildcard S hears the publishers
// of every channel it covers) or a share of the transport's one to every channel's. Each hands
// what it receives to the feed, on the library's shared delivery pool.
class NatsSubscription final : public TransportSubscription {
public:
    // Enters it into the transport's subscriptions, to be restored on every new connection.
    NatsSubscription(NatsTransport& transport, std::string channel, ChannelFeed& feed);
    ~NatsSubscription() override;  // ends

    // Make the subscription for the publishers' states, and the one for the events; the
    // transport checks them with the server. Under the transport's check mutex.
    natsStatus StartPublisherStates();
    natsStatus StartEvents();

    // Hear the publishers' states from `router`, which the transport's shared subscription
    // feeds, instead of from a subscription of its own.
    void SharePublisherStates(PresenceRouter& router);

    // The server refused the publishers' states: that subscription is given up, and not made
    // again on a new connection. It ends with the rest, not here: this may run on a thread of
    // the library.
    void GiveUpPublisherStates();

    // Makes both again on the transport's new connection, after the library closed the old one.
    natsStatus Restore();

    // Subscribes to the channel's events anew, in place of the subscription that the server
    // refused and dropped.
    natsStatus Resubscribe() { return m_events.Resubscribe(); }

    const std::string& Channel() const { return m_channel; }
    ChannelFeed& Feed() { return m_feed; }

    // The server's id of the events' subscription, which its refusal at a reload names.
    int64_t EventsId() { return m_events.Id(); }

    // What the server is known to hold of the events' subscription. Until Subscribe has judged
    // it, Checking: nothing else decides for it.
    enum class Hold { Checking, Unconfirmed, Held, Refused };

    void End() override;
    uint64_t Dropped() override;
    bool CaughtUp() override;
    bool AnnouncementsWaiting() override;

    // The connection is lost: what its library's queue holds now is the last that arrived before.
    // On a thread of the library's, under the transport's subscriptions mutex.
    void ConnectionLost();

private:
    // Message callbacks: the library's shared delivery pool runs them, for one message of a
    // subscription at a time.
    static void onEvent(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* closure);
    static void onPublisherState(natsConnection* connection, natsSubscription* subscription, natsMsg* message,
                                 void* closure);

    NatsTransport& m_transport;
    const std::string m_channel;
    ChannelFeed& m_feed;
    const bool m_hidesConventionTraffic;  // the name itself does not start with "_VESK."
    Listener m_events;
    std::unique_ptr<Listener> m_publisherStates;  // when it has one of its own
    PresenceRouter* m_presenceRouter = nullptr;   // when it shares the transport's
    uint64_t m_eventCount = 0;  // only onEvent touches it
    uint64_t m_droppedTold = 0; // only onEvent touches it; the library's drops the feed has heard of
    bool m_droppedRead = false; // only onEvent touches it; whether it read the drops at the last message
    std::atomic<bool> m_ended{false};
    // The messages that onEvent has seen through, and how many it will have once it has handed
    // on the last that arrived before the connection was lost: those it had begun, and those
    // that waited in the library's queue then.
    std::atomic<uint64_t> m_entered{0};  // the messages that onEvent has begun
    std::atomic<uint64_t> m_handedOn{0};
    std::atomic<uint64_t> m_handedOnAtLoss{0};


    friend class NatsTransport;
    Hold m_hold = Hold::Checking;  // guarded by the transport's m_subscriptionsMutex
    std::string m_refusal;         // guarded by the transport's m_subscriptionsMutex; while Refused
};

}  // namespace veskcore
