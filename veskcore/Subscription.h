#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "system/Component.h"
#include "system/template/SmartPointer.h"
#include "vesk/IVESKEventSink.h"
#include "vesk/IVESKSubscription.h"
#include "veskcore/Listener.h"
#include "veskcore/Losses.h"
#include "veskcore/Presence.h"

namespace veskcore {

class Connector;

// One subscription to a channel S: the NATS subscription to S for its events, and one to
// _VESK.PUBSTATE.S for the presence of its publishers (a wildcard S hears the publishers of
// every channel it covers). It holds a reference to its connector.
//
// Every call of a sink is made under m_mutex, so RemoveSink, which takes the registration out
// under the same mutex, returns only once no call of it is running, and none can follow. A
// sink must therefore not call into its own subscription from its callbacks; it only posts.
class Subscription : public kovComponent, public IVESKSubscription {
public:
    using Clock = std::chrono::steady_clock;

    Subscription(Connector& connector, std::string channel);

    // Make the NATS subscription for the events, and the one for their publishers' states; the
    // connector checks them with the server.
    natsStatus Start();
    natsStatus StartPublisherStates();

    // The server refused the subscription to the publishers' states for `reason`: the sinks
    // hear no publisher state, and standard error says why once.
    void PublisherStatesRefused(std::string reason);

    // Makes both again on the connector's new connection, after the library closed the old one.
    natsStatus Restore();

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    uint32 AddSink(uint32 cookie, IVESKEventSink* sink) override;
    bool RemoveSink(uint32 handle) override;

    // The connector calls these under its registry lock, each on a thread of its own (see there).
    void ReportConnectionState(bool connected);
    void Tick(Clock::time_point now);                 // the presence clock; also reports losses
    void NoPublisherAnywhere(Clock::time_point now);  // a probe found no responders

private:
    enum class Reported { Nothing, Connected, NotConnected };

    struct Registration {
        uint32 handle;
        uint32 cookie;
        draSmartPointer<IVESKEventSink> sink;
        Reported publisherState;              // what the sink last heard
        Clock::time_point firstStateDeadline; // when it hears "NOT CONNECTED" without news
    };

    ~Subscription() override;

    // Tells each sink the publisher state when it changed for it; under m_mutex.
    void reportPublisherState(Clock::time_point now);

    // One line on standard error for `count` events that never reached the sinks.
    void reportLosses(uint64_t count);

    // One line on standard error for a refusal that PublisherStatesRefused kept, if any.
    void reportPublisherStatesRefusal(const std::string& refusal);

    // Message callbacks: the library's shared delivery pool runs them, for one message of a
    // subscription at a time.
    static void onEvent(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* closure);
    static void onPublisherState(natsConnection* connection, natsSubscription* subscription, natsMsg* message,
                                 void* closure);

    draSmartPointer<Connector> m_connector;  // first, so that every other member is gone when it goes
    const std::string m_channel;
    const bool m_hidesConventionTraffic;  // the name itself does not start with "_VESK."
    uint64_t m_serial = 0;                // its name in the connector's registry
    Listener m_events;
    Listener m_publisherStates;
    uint64_t m_eventCount = 0;  // only onEvent touches it
    Losses m_losses;

    std::mutex m_mutex;                         // held while a sink is called
    std::vector<Registration> m_registrations;  // guarded by m_mutex
    PublisherSet m_publishers;                  // guarded by m_mutex
    bool m_publisherStatesKnown = true;         // guarded by m_mutex
    std::string m_publisherStatesRefusal;       // guarded by m_mutex; until it is reported
};

}  // namespace veskcore
