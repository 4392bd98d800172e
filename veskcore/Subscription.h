#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/Component.h"
#include "system/template/SmartPointer.h"
#include "vesk/IVESKEventSink.h"
#include "vesk/IVESKSubscription.h"
#include "veskcore/Losses.h"
#include "veskcore/Numbering.h"
#include "veskcore/Presence.h"
#include "veskcore/Registration.h"
#include "veskcore/Transport.h"

namespace veskcore {

class Connector;

// One subscription to a channel S, whatever the bus: its sinks, the events that its transport
// subscription hands on, and the state of S's publishers. It holds a reference to its
// connector.
//
// Events go from the transport's delivery thread straight to the sinks (Deliver). Everything
// else runs on the connector's control sequence, one task at a time: the methods under
// "control sequence" below and the fields marked "sequence-bound" are touched nowhere else.
class Subscription : public kovComponent, public IVESKSubscription, public ChannelFeed {
public:
    using Clock = std::chrono::steady_clock;

    Subscription(Connector& connector, std::string channel);

    // Takes the transport subscription that feeds this one and enters the subscription into the
    // connector's registry; `publisherStatesRefusal`, when not empty, says why the daemon
    // refused its publishers' states. Until then it is only a feed.
    void Started(std::unique_ptr<TransportSubscription> subscription, std::string publisherStatesRefusal);

    // Takes the transport subscription of a Subscribe that failed, if any, only to end it.
    void Failed(std::unique_ptr<TransportSubscription> subscription) { m_transport = std::move(subscription); }

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    uint32 AddSink(uint32 cookie, IVESKEventSink* sink) override;
    bool RemoveSink(uint32 handle) override;

    // ChannelFeed, on the transport's threads.
    void Deliver(Event* event) override;
    void Lost(uint64_t count) override;
    void Missing(uint64_t count) override;
    void Announced(std::string_view channel, std::string_view publisher, std::string_view state) override;
    void Held(bool held, std::string refusal) override;
    void CaughtUp() override;

    // Control sequence.
    void SinkAdded(const std::shared_ptr<Registration>& registration, bool connected, Clock::time_point now);
    void SinkRemoved(uint32 handle);
    void ReportConnectionState(bool connected);
    void CaughtUpWithLoss();  // see ChannelFeed::CaughtUp
    void HeldChanged(bool held, const std::string& refusal);
    void Tick(Clock::time_point now);                 // the presence clock; also tells of losses
    void NoPublisherAnywhere(Clock::time_point now);  // a probe found no responders
    void RenewPublishers(Clock::time_point now);      // see PublisherSet::Renew
    void Announcement(const std::string& channel, const std::string& publisher, const std::string& state,
                      Clock::time_point now);
    void PublisherStatesRefused(std::string reason);

private:
    using Registrations = std::vector<std::shared_ptr<Registration>>;

    ~Subscription() override;

    // Inside a sink's call, the subscription's end would wait for the delivery thread that may
    // be running that very call: it then ends on the control sequence instead, once the call
    // returned.
    void OnFinalRelease() override;

    // Control sequence: whether the subscription is watched, which its sinks hear as its
    // connection state: the connection is up and the daemon holds the subscription.
    bool watched() const { return m_connectionUp && m_held; }
    bool caughtUp();  // see TransportSubscription::CaughtUp
    void reportConnectionState(bool wasWatched);

    // Control sequence: whether silent publishers may be declared gone now. A silence may only
    // be a backlog of events in front of the announcements, or a cut that lost them: the
    // publishers are asked again first, and declared gone when they stay silent after the
    // daemon's answer (or when it gives none in kProbeAnswerWait).
    bool silenceConfirmed(Clock::time_point now);

    // Control sequence: tells each sink the publisher state when it changed for it.
    void reportPublisherState(Clock::time_point now);

    // One line on standard error for `count` events that never reached the sinks.
    void reportLosses(uint64_t count);

    // One line on standard error for the daemon's refusal of the subscription, once.
    void reportRefusal();

    // The sinks' current list, for a delivery.
    std::shared_ptr<const Registrations> currentSinks();

    // Tells `sinks` of the losses they have not heard of; under m_deliveryMutex.
    void tellLosses(const Registrations& sinks);

    // Tells `sinks` of the events of `event`'s publisher that its numbering shows missing
    // before it; under m_deliveryMutex.
    void tellNumberingGap(const Registrations& sinks, const Event& event);

    // Control sequence: tells the sinks of a loss that goes on, once a period, or of one that
    // has ended, unless a delivery is telling them at this very moment.
    void tellLossesAtTick(Clock::time_point now);

    // One line on standard error for a refusal that PublisherStatesRefused kept, if any.
    void reportPublisherStatesRefusal(const std::string& refusal);

    draSmartPointer<Connector> m_connector;  // first, so that every other member is gone when it goes
    const std::string m_channel;
    const uint64_t m_serial;  // its name in the connector's registry
    std::unique_ptr<TransportSubscription> m_transport;  // set once, before the registry knows it
    Losses m_losses;

    // Held while the sinks hear an event or a loss, so that they hear both in the order of the
    // events: a delivery thread and the presence clock may both tell of a loss. Only the
    // presence clock waits for it never: it tries, and leaves the loss to the next delivery.
    std::mutex m_deliveryMutex;
    std::atomic<uint64_t> m_untold{0};     // losses that the sinks have not heard of
    std::atomic<bool> m_lossDue{false};    // the presence clock asks the next delivery to tell them
    Clock::time_point m_lastLossTold;      // guarded by m_deliveryMutex
    // The publishers' numbering: a gap in it is a loss before the event at hand, unless the
    // losses told already (the budget's, the library's, since the last gap) account for it.
    Numbering m_numbering;                 // guarded by m_deliveryMutex
    uint64_t m_toldUnmatched = 0;          // guarded by m_deliveryMutex
    uint64_t m_untoldAtLastTick = 0;       // sequence-bound
    uint64_t m_silenceProbe = 0;           // sequence-bound; the probe asked for silent publishers
    Clock::time_point m_silenceProbeSent;  // sequence-bound
    Clock::time_point m_silenceAnswered;   // sequence-bound; when its answer was first seen

    // One lock for what the transport's threads touch, each time briefly and never around a
    // call of a sink: one per subscription, of which there may be tens of thousands.
    std::mutex m_mutex;

    // What Deliver calls: replaced whole when a sink comes or goes, so that a delivery takes
    // the lock only to read it, and calls the sinks without it.
    std::shared_ptr<const Registrations> m_sinks;  // guarded by m_mutex

    // Announcements come on the transport's threads: those that change a publisher's presence go
    // to the control sequence, and a present publisher's refresh is made at once (Announced).
    PublisherSet m_publishers;  // guarded by m_mutex

    Registrations m_controlled;           // sequence-bound
    std::string m_publisherStatesRefusal; // sequence-bound; until it is reported
    bool m_firstStatesDue = false;        // sequence-bound; a sink waits for its first publisher state
    bool m_publisherStatesKnown = true;   // sequence-bound
    std::string m_refusal;                // sequence-bound; the daemon's, while it refuses the subscription
    bool m_refusalTold = true;            // sequence-bound; whether stderr has heard of m_refusal
    bool m_connectionUp = true;           // sequence-bound
    // A lost connection is told once the events that arrived before the loss have been handed
    // on to the sinks; meanwhile it waits here, with what the connection has come to since.
    bool m_lossWaiting = false;           // sequence-bound
    bool m_upAfterLoss = false;           // sequence-bound
    bool m_held = true;                   // sequence-bound; see ChannelFeed::Held
    bool m_started = false;               // guarded by m_mutex; Started has posted the registration
    bool m_heldAtStart = true;            // guarded by m_mutex; what Held told before Started
    std::string m_refusalAtStart;         // guarded by m_mutex
    uint32_t m_announcementsWaiting = 0;  // guarded by m_mutex; posted, not yet taken (last: no padding)
};

}  // namespace veskcore
