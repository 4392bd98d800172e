#include "veskcore/Connector.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include <openssl/crypto.h>

#include "system/Debug.h"
#include "system/Output.h"
#include "veskcore/Budget.h"
#include "veskbase/Escape.h"
#include "veskcore/Subscription.h"
#include "veskcore/Trace.h"

namespace veskcore {

namespace {

constexpr std::chrono::milliseconds kPresenceClockPeriod{250};
// A tick this much later than the one before did not come in time.
constexpr std::chrono::milliseconds kLateTick{600};

// The shared connector is held weakly: the holders of references keep it alive, and every
// release takes this mutex, so that GetShared never hands out a connector whose last
// reference is just going.
struct SharedConnector {
    std::mutex mutex;
    Connector* connector = nullptr;  // guarded by mutex
};

SharedConnector& shared()
{
    static SharedConnector instance;
    return instance;
}

}  // namespace

bool Connector::GetShared(IVESKConnector** out)
{
    SharedConnector& state = shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.connector != nullptr) {
        state.connector->object_AddRef();
        *out = state.connector;
        return true;
    }
    Connector* connector = new (std::nothrow) Connector;
    if (connector == nullptr) {
        kovSetLastError("out of memory for the connector");
        return false;
    }
    if (!connector->connect()) {
        connector->object_Release();  // under the mutex already: not through Release
        return false;
    }
    state.connector = connector;
    *out = connector;
    return true;
}

uint32 Connector::Release()
{
    std::lock_guard<std::mutex> lock(shared().mutex);
    return object_Release();
}

Connector::Connector()
{
    x_SetInterface("IKOVInterface", static_cast<IVESKConnector*>(this), nullptr);
    x_SetInterface("IVESKConnector", static_cast<IVESKConnector*>(this), nullptr);
}

// Runs under shared().mutex, from the last release, possibly on the control sequence itself.
// Every subscription is gone by now (each held a reference).
Connector::~Connector()
{
    if (shared().connector == this) shared().connector = nullptr;
    m_control.Stop();     // what the transport posts from here on is dropped
    m_transport.reset();  // closes the connection
}

bool Connector::connect()
{
    // The client libraries free their connections' TLS objects on threads of their own, which
    // may still do so when the program's exit has begun: OpenSSL's own clean-up at exit would
    // then pull its tables from under them (a crash at exit over TLS, once in a few thousand
    // runs). The process's end frees its memory anyway. First, before any library sets
    // OpenSSL up.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const char* maxBacklog = getenv("VESK_MAX_BACKLOG");
    uint64_t budget = kDefaultMaxBacklog;
    std::string reason;
    if (maxBacklog != nullptr && maxBacklog[0] != '\0' && !ParseMaxBacklog(maxBacklog, budget, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    Budget::Events().SetLimit(budget);
    m_lastTick = Clock::now();  // before the control sequence runs: its first tick may be late too
    if (!m_control.Start(kPresenceClockPeriod, [this] { tick(); })) {
        kovSetLastError("cannot start the thread of the bus client's control sequence");
        return false;
    }
    m_transport = ConnectTransport(*this, reason);
    if (!m_transport) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    return true;
}

bool Connector::Subscribe(const char* channel, uint32 mode, IVESKSubscription** out)
{
    kovDebugSeq trace(TraceCode(), "Connector::Subscribe");
    if (out == nullptr) {
        kovSetLastError("cannot subscribe: no place for the subscription");
        return false;
    }
    *out = nullptr;
    const std::string name = channel != nullptr ? channel : "";
    std::string reason;
    if (!m_transport->CheckChannelName(name, true, reason)) {
        kovSetLastError("cannot subscribe: %s", reason.c_str());
        return false;
    }
    const std::string shownName = EscapeBusText(name);
    if (mode != 1) {
        kovSetLastError("cannot subscribe to '%s': mode %u is not known (1: events as they arrive)", shownName.c_str(), mode);
        return false;
    }
    Subscription* subscription = new (std::nothrow) Subscription(*this, name);
    if (subscription == nullptr) {
        kovSetLastError("cannot subscribe to '%s': out of memory", shownName.c_str());
        return false;
    }
    SubscribeOutcome outcome = m_transport->Subscribe(name, *subscription);
    if (!outcome.error.empty() || !outcome.subscription) {
        subscription->Failed(std::move(outcome.subscription));
        subscription->Release();  // inside a sink's call, it ends once the call returned
        kovSetLastError("%s", outcome.error.c_str());
        return false;
    }
    subscription->Started(std::move(outcome.subscription), std::move(outcome.publisherStatesRefusal));
    *out = subscription;
    return true;
}

bool Connector::Publish(const char* channel, const char* eventId, const void* data, uint32 size)
{
    kovDebugSeq trace(TraceCode(), "Connector::Publish");
    const std::string name = channel != nullptr ? channel : "";
    std::string reason;
    if (!m_transport->CheckChannelName(name, false, reason)) {
        kovSetLastError("cannot publish: %s", reason.c_str());
        return false;
    }
    if (data == nullptr && size != 0) {
        kovSetLastError("cannot publish to '%s': no data for %u bytes", EscapeBusText(name).c_str(), size);
        return false;
    }
    if (m_transport->Publish(name, eventId, data, size, reason)) return true;
    kovSetLastError("cannot publish to '%s': %s", EscapeBusText(name).c_str(), reason.c_str());
    return false;
}

bool Connector::GetChannelList(kovStringArray& channels)
{
    kovDebugSeq trace(TraceCode(), "Connector::GetChannelList");
    std::set<std::string> names;
    std::string reason;
    if (!m_transport->ListChannels(names, reason)) {
        kovSetLastError("cannot list the channels of %s: %s", m_transport->Daemon().c_str(), reason.c_str());
        return false;
    }
    channels.Empty();
    for (const std::string& name : names) {
        if (!channels.Add(name.c_str(), static_cast<int32>(name.size()))) {
            kovSetLastError("out of memory for the list of %zu channels", names.size());
            return false;
        }
    }
    return true;
}

void Connector::ConnectionLost()
{
    m_control.Post([this] { connectionState(false); });
}

void Connector::ConnectionRestored()
{
    m_control.Post([this] { connectionState(true); });
}

void Connector::ProbeAnswered(uint64_t number, bool noPublisher)
{
    m_control.Post([this, number, noPublisher] { probeAnswered(number, noPublisher); });
}

void Connector::Register(uint64_t serial, Subscription& subscription)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    m_subscriptions[serial] = &subscription;
    subscription.ReportConnectionState(m_connected);  // no sink has been added yet: nobody hears it
}

void Connector::Unregister(uint64_t serial)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    m_subscriptions.erase(serial);
}

void Connector::SinkAdded(uint64_t serial, const std::shared_ptr<Registration>& registration, Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    const auto it = m_subscriptions.find(serial);
    if (it == m_subscriptions.end()) return;
    it->second->SinkAdded(registration, m_connected, now);
    m_probeWaiting.push_back(serial);
    if (m_probeNumber == 0 || Clock::now() - m_lastProbeSent >= kPresenceClockPeriod) sendProbe(Clock::now());
}

void Connector::SinkRemoved(uint64_t serial, uint32 handle)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    const auto it = m_subscriptions.find(serial);
    if (it != m_subscriptions.end()) it->second->SinkRemoved(handle);
}

void Connector::SubscriptionHeld(uint64_t serial, bool held, const std::string& refusal)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    const auto it = m_subscriptions.find(serial);
    if (it != m_subscriptions.end()) it->second->HeldChanged(held, refusal);
}

void Connector::CaughtUpWithLoss(uint64_t serial)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    const auto it = m_subscriptions.find(serial);
    if (it != m_subscriptions.end()) it->second->CaughtUpWithLoss();
}

void Connector::Announcement(uint64_t serial, const std::string& channel, const std::string& publisher,
                             const std::string& state, Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    const auto it = m_subscriptions.find(serial);
    if (it != m_subscriptions.end()) it->second->Announcement(channel, publisher, state, now);
}

void Connector::tick()
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    const Clock::time_point now = Clock::now();
    // A clock that ticked late (the process was stopped, or starved): the announcements of that
    // time have been lost with it, if not the publishers.
    const bool late = now - m_lastTick > kLateTick;
    m_lastTick = now;
    if (late) renewPublishers(now);
    if (!m_probeWaiting.empty()) sendProbe(now);
    for (auto& [serial, subscription] : m_subscriptions) subscription->Tick(now);
    Budget::Events().ReturnFreedMemory();
}

void Connector::connectionState(bool connected)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    if (m_connected == connected) return;  // the sinks hear changes only
    m_connected = connected;
    for (auto& [serial, subscription] : m_subscriptions) subscription->ReportConnectionState(connected);
    // What the publishers announced while the connection was down is lost, not their presence.
    if (connected) renewPublishers(Clock::now());
}

void Connector::renewPublishers(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    for (auto& [serial, subscription] : m_subscriptions) subscription->RenewPublishers(now);
    sendProbe(now);
}

void Connector::sendProbe(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    m_probeServed.insert(m_probeServed.end(), m_probeWaiting.begin(), m_probeWaiting.end());
    m_probeWaiting.clear();
    m_lastProbeSent = now;
    m_transport->SendProbe(++m_probeNumber);
}

uint64_t Connector::RequestProbe(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    if (m_probeNumber == 0 || m_probeAnswered >= m_probeNumber || now - m_lastProbeSent >= kPresenceClockPeriod)
        sendProbe(now);
    return m_probeNumber;
}

void Connector::probeAnswered(uint64_t number, bool noPublisher)
{
    VESK_ASSERT_ON_SEQUENCE(m_control);
    m_probeAnswered = std::max(m_probeAnswered, number);
    // Publishers answer a probe by announcing themselves on their channels, so the first answer
    // ends the probe; only "no publisher" comes with news.
    if (number != m_probeNumber) return;
    std::vector<uint64_t> served;
    served.swap(m_probeServed);
    if (!noPublisher) return;
    const Clock::time_point now = Clock::now();
    for (const uint64_t serial : served) {
        const auto it = m_subscriptions.find(serial);
        if (it != m_subscriptions.end()) it->second->NoPublisherAnywhere(now);
    }
}

}  // namespace veskcore
