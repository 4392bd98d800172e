#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "system/Component.h"
#include "vesk/IVESKConnector.h"
#include "veskcore/ControlSequence.h"
#include "veskcore/Registration.h"
#include "veskcore/Transport.h"

namespace veskcore {

class Subscription;

// The process's one connection to the daemon, shared by every helper and every subscription
// (each holds a reference), whatever the bus: it reaches the daemon through its Transport, and
// runs the control sequence on which the subscriptions' states are kept and told. When the last
// reference goes the connection is closed; the next GetShared connects anew, reading the
// environment again.
//
// The registry of subscriptions, the connection state and the probes' state are bound to the
// control sequence: the methods under "control sequence" run there, and nowhere else.
class Connector : public kovComponent, public IVESKConnector, public TransportEvents {
public:
    using Clock = std::chrono::steady_clock;

    // Fills `out` with the shared connector, connecting first when there is none. False, with
    // the last error set, when that fails.
    static bool GetShared(IVESKConnector** out);

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override;
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    bool Subscribe(const char* channel, uint32 mode, IVESKSubscription** out) override;
    bool Publish(const char* channel, const char* eventId, const void* data, uint32 size) override;
    bool GetChannelList(kovStringArray& channels) override;

    ControlSequence& Control() { return m_control; }

    // The name of a new subscription in the registry.
    uint64_t NextSerial() { return m_nextSerial.fetch_add(1, std::memory_order_relaxed); }

    // TransportEvents: post to the control sequence.
    void ConnectionLost() override;
    void ConnectionRestored() override;
    void ProbeAnswered(uint64_t number, bool noPublisher) override;

    // Control sequence.
    // Asks the publishers to announce themselves, unless a probe went out within the last
    // period and has no answer yet: the number of the probe whose answer to wait for.
    uint64_t RequestProbe(Clock::time_point now);
    // Whether the daemon has answered the probe `number`, or a later one.
    bool ProbeAnsweredSince(uint64_t number) const { return m_probeAnswered >= number; }
    void Register(uint64_t serial, Subscription& subscription);
    void Unregister(uint64_t serial);
    void SinkAdded(uint64_t serial, const std::shared_ptr<Registration>& registration, Clock::time_point now);
    void SinkRemoved(uint64_t serial, uint32 handle);
    void SubscriptionHeld(uint64_t serial, bool held, const std::string& refusal);
    void CaughtUpWithLoss(uint64_t serial);
    void Announcement(uint64_t serial, const std::string& channel, const std::string& publisher,
                      const std::string& state, Clock::time_point now);

private:
    Connector();
    ~Connector() override;

    bool connect();

    // Control sequence.
    void tick();
    void connectionState(bool connected);
    // Asks the publishers to announce themselves for the sinks waiting for a probe.
    void sendProbe(Clock::time_point now);
    void probeAnswered(uint64_t number, bool noPublisher);
    // Counts every known publisher as heard now, and asks them all to announce themselves.
    void renewPublishers(Clock::time_point now);

    std::atomic<uint64_t> m_nextSerial{1};
    ControlSequence m_control;
    std::unique_ptr<Transport> m_transport;  // set by connect, before the connector is handed out

    std::map<uint64_t, Subscription*> m_subscriptions;  // sequence-bound
    bool m_connected = true;                            // sequence-bound

    // Since every publisher answers a probe on all its channels, one probe serves every sink
    // added before it went out: a probe goes at once when none went out within the last period
    // of the presence clock, otherwise with the clock's next tick. Only the answer to the last
    // probe counts: it serves every sink added before it, also those of earlier probes.
    std::vector<uint64_t> m_probeWaiting;  // serials of sinks that no probe serves yet; sequence-bound
    std::vector<uint64_t> m_probeServed;   // serials that the last probe serves; sequence-bound
    uint64_t m_probeNumber = 0;            // of the last probe; sequence-bound
    Clock::time_point m_lastProbeSent;     // sequence-bound
    Clock::time_point m_lastTick;          // sequence-bound
    uint64_t m_probeAnswered = 0;          // the last probe answered, of any; sequence-bound
};

}  // namespace veskcore
