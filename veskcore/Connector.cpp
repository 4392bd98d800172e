#include "veskcore/Connector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "system/Debug.h"
#include "system/Output.h"
#include "veskcore/Authentication.h"
#include "veskcore/Budget.h"
#include "veskcore/ChannelName.h"
#include "veskcore/Escape.h"
#include "veskcore/Event.h"
#include "veskcore/LibraryReason.h"
#include "veskcore/Presence.h"
#include "veskcore/Subscription.h"
#include "veskcore/Trace.h"

namespace veskcore {

namespace {

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kReconnectWaitMs = 100;
constexpr int64_t kRoundTripTimeoutMs = 2000;
constexpr std::chrono::milliseconds kRoundTripTimeout{kRoundTripTimeoutMs};
constexpr std::chrono::milliseconds kPresenceClockPeriod{250};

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

// The server's reason when it refused `what` ("Subscription" or "Publish") to `subject`, or "".
std::string refusalOf(natsConnection* connection, std::string_view what, std::string_view subject)
{
    const char* text = nullptr;
    if (natsConnection_GetLastError(connection, &text) != NATS_NOT_PERMITTED || text == nullptr) return "";
    const std::string lastError = text;
    const std::string naming = std::string(what) + " to \"" + std::string(subject) + "\"";
    return lastError.find(naming) != std::string::npos ? lastError : "";
}

// "host:port" of a server URL, without its scheme and user information.
std::string_view serverOf(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    const size_t at = url.rfind('@');
    if (at != std::string_view::npos) url.remove_prefix(at + 1);
    return url;
}

// Why the library closed `connection`, in the words of LibraryReason.
std::string closingReason(natsConnection* connection, const std::vector<std::string>& secrets)
{
    const char* text = nullptr;
    const natsStatus status = natsConnection_GetLastError(connection, &text);
    if (status == NATS_OK) return "closed by the client library";
    std::string reason = natsStatus_GetText(status);
    if (text != nullptr && text[0] != '\0' && reason != text) reason += " (" + Scrub(text, secrets) + ")";
    return reason;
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

// Runs under shared().mutex, from the last release. Every subscription is gone by now (each
// held a reference), so only the connector's own subscriptions are left to end.
Connector::~Connector()
{
    if (shared().connector == this) shared().connector = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_closedMutex);
        m_closing = true;
    }
    m_reviver.Stop();  // no connection takes the present one's place from here on
    m_presenceClock.Stop();
    m_probeAnswers.Stop();
    m_lister.Stop(*this);
    natsConnection* const connection = m_connection.load();
    if (connection != nullptr) {
        natsConnection_Close(connection);
        std::unique_lock<std::mutex> lock(m_closedMutex);  // the callbacks use this object until the last one
        m_closedCondition.wait(lock, [&] { return m_lastClosed == connection; });
    }
    for (natsSubscription* subscription : m_buried) natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection);
    for (natsConnection* retired : m_retired) natsConnection_Destroy(retired);
    natsOptions_Destroy(m_options);
}

bool Connector::connect()
{
    std::string reason;
    if (!ReadDaemonUrls(m_daemon, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    Authentication authentication;
    if (!ReadAuthentication(authentication, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    const char* maxBacklog = getenv("VESK_MAX_BACKLOG");
    uint64_t budget = kDefaultMaxBacklog;
    if (maxBacklog != nullptr && maxBacklog[0] != '\0' && !ParseMaxBacklog(maxBacklog, budget, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    Budget::Events().SetLimit(budget);

    std::vector<const char*> urls;
    for (const std::string& url : m_daemon.urls) urls.push_back(url.c_str());
    natsOptions*& options = m_options;
    natsStatus status = natsOptions_Create(&options);
    if (status == NATS_OK) status = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, kConnectTimeoutMs);
    if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, true);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, kReconnectWaitMs);
    // One shared pool of delivery threads instead of one thread per subscription.
    if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, &Connector::onDisconnected, this);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, &Connector::onReconnected, this);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, &Connector::onClosed, this);
    if (status != NATS_OK) {
        kovSetLastError("cannot prepare the connection to %s: %s", m_daemon.shown.c_str(),
                        LibraryReason(status, m_daemon.secrets).c_str());
        return false;
    }
    if (!ApplyAuthentication(options, m_daemon, authentication, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    natsConnection* connection = nullptr;
    status = natsConnection_Connect(&connection, options);  // the connection keeps a copy of the options
    if (status != NATS_OK) {
        kovSetLastError("cannot connect to %s: %s", m_daemon.shown.c_str(), LibraryReason(status, m_daemon.secrets).c_str());
        return false;
    }
    m_connection = connection;

    natsInbox* inbox = nullptr;
    status = natsInbox_Create(&inbox);
    if (status == NATS_OK) {
        m_inbox = inbox;
        natsInbox_Destroy(inbox);
        m_probeInbox = m_inbox + ".probe";
        status = m_probeAnswers.Start(*this, (m_probeInbox + ".*").c_str(), &Connector::onProbeAnswer, this);
    }
    if (status != NATS_OK) {
        kovSetLastError("cannot subscribe to the presence probe replies on %s: %s", m_daemon.shown.c_str(),
                        natsStatus_GetText(status));
        return false;
    }
    if (!m_presenceClock.Start(kPresenceClockPeriod, [this] {
            const Clock::time_point now = Clock::now();
            {
                std::lock_guard<std::mutex> lock(m_probeMutex);
                if (!m_probeWaiting.empty()) sendProbe(now);
            }
            {
                std::lock_guard<std::mutex> lock(m_registryMutex);
                for (auto& [serial, subscription] : m_subscriptions) subscription->Tick(now);
            }
            Budget::Events().ReturnFreedMemory();
        })) {
        kovSetLastError("cannot start the presence clock thread");
        return false;
    }
    if (!m_reviver.Start(m_daemon.shown, [this](std::string& reason) { return revive(reason); })) {
        kovSetLastError("cannot start the thread that restores the connection to %s", m_daemon.shown.c_str());
        return false;
    }
    return true;
}

bool Connector::revive(std::string& reason)
{
    natsConnection* const old = m_connection.load();
    learnServers(old);
    natsConnection* fresh = nullptr;
    natsStatus status = natsConnection_Connect(&fresh, m_options);
    if (status != NATS_OK) {
        reason = LibraryReason(status, m_daemon.secrets);
        return false;
    }
    {
        std::lock_guard<std::mutex> checking(m_checkMutex);
        // A connection of an attempt that failed half-way may still be open: it must deliver
        // nothing more, or its events would come twice; and its end is no news.
        if (!natsConnection_IsClosed(old)) {
            {
                std::lock_guard<std::mutex> lock(m_closedMutex);
                m_abandoned = old;
            }
            natsConnection_Close(old);
        }
        m_retired.push_back(old);
        m_connection = fresh;
        status = m_probeAnswers.Restart();
        std::lock_guard<std::mutex> lock(m_registryMutex);
        for (auto it = m_subscriptions.begin(); status == NATS_OK && it != m_subscriptions.end(); ++it)
            status = it->second->Restore();
    }
    if (status != NATS_OK) {
        reason = std::string("cannot subscribe again: ") + natsStatus_GetText(status);
        return false;
    }
    // As after a reconnection: the server has every subscription before the sinks hear of it.
    natsConnection_FlushTimeout(fresh, kRoundTripTimeoutMs);
    broadcastConnectionState(true);
    return true;
}

void Connector::learnServers(natsConnection* connection)
{
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection, &servers, &count) != NATS_OK) return;
    std::vector<std::string> urls = m_daemon.urls;
    for (int i = 0; i < count; ++i) {
        const bool known = std::any_of(urls.begin(), urls.end(),
                                       [&](const std::string& url) { return serverOf(url) == serverOf(servers[i]); });
        if (!known) urls.push_back(servers[i]);
        free(servers[i]);
    }
    free(servers);
    std::vector<const char*> pointers;
    for (const std::string& url : urls) pointers.push_back(url.c_str());
    natsOptions_SetServers(m_options, pointers.data(), static_cast<int>(pointers.size()));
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
    if (!CheckChannelName(name, true, reason)) {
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

    natsStatus status = NATS_OK;
    std::string refusal;
    std::string publisherStatesRefusal;
    bool skipped = false;
    {
        // The subscription to the publishers' states goes out first, then the events', then
        // one round trip. The server answers in order and libnats keeps only the last refusal,
        // so a refusal of the events' subscription cannot hide behind one of the publishers'
        // states, and a last refusal that names the publishers' states means that the events'
        // subscription was taken. A text naming a subject may also be left from an earlier
        // refusal of the same subject; the server's permissions stand for the life of the
        // connection, so that still means "refused".
        //
        // A daemon that did not answer one check in time has likely stopped answering: the
        // names that follow within the same span fail at once instead of each waiting as long.
        std::lock_guard<std::mutex> lock(m_checkMutex);
        natsConnection* const connection = m_connection.load();
        skipped = Clock::now() < m_unansweredUntil;
        if (skipped) {
            status = NATS_TIMEOUT;
        } else {
            status = subscription->StartPublisherStates();
            if (status == NATS_OK) status = subscription->Start();
            if (status == NATS_OK) status = roundTrip(connection);
            if (status == NATS_OK) refusal = refusalOf(connection, "Subscription", name);
            if (status == NATS_OK && refusal.empty())
                publisherStatesRefusal = refusalOf(connection, "Subscription", std::string(kPublisherStatePrefix) + name);
        }
    }
    if (status != NATS_OK || !refusal.empty()) {
        subscription->Release();
        if (skipped)
            kovSetLastError("cannot subscribe to '%s' on %s: the daemon did not answer the check of an earlier "
                            "subscription within %lld ms; not tried",
                            shownName.c_str(), m_daemon.shown.c_str(), static_cast<long long>(kRoundTripTimeoutMs));
        else if (!refusal.empty())
            kovSetLastError("subscription to '%s' refused by the daemon: %s", shownName.c_str(),
                            EscapeBusText(refusal).c_str());
        else
            kovSetLastError("cannot subscribe to '%s' on %s: %s", shownName.c_str(), m_daemon.shown.c_str(),
                            natsStatus_GetText(status));
        return false;
    }
    // The events still come; only their publishers' state cannot be known.
    if (!publisherStatesRefusal.empty()) subscription->PublisherStatesRefused(EscapeBusText(publisherStatesRefusal));
    *out = subscription;
    return true;
}

natsStatus Connector::roundTrip(natsConnection* connection)
{
    const natsStatus status = natsConnection_FlushTimeout(connection, kRoundTripTimeoutMs);
    if (status == NATS_TIMEOUT) m_unansweredUntil = Clock::now() + kRoundTripTimeout;
    return status;
}

natsStatus Connector::CheckedRequest(natsConnection* connection, const char* subject, const std::string& reply,
                                     std::string_view data, std::string& refusal)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    natsStatus status = natsConnection_PublishRequest(connection, subject, reply.c_str(), data.data(),
                                                      static_cast<int>(data.size()));
    if (status == NATS_OK) status = roundTrip(connection);
    if (status == NATS_OK) refusal = refusalOf(connection, "Publish", subject);
    return status;
}

natsStatus Connector::CheckedSubscribeSync(natsSubscription** subscription, natsConnection* connection,
                                           const std::string& subject, std::string& refusal)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    natsStatus status = natsConnection_SubscribeSync(subscription, connection, subject.c_str());
    if (status == NATS_OK) status = roundTrip(connection);
    if (status == NATS_OK) refusal = refusalOf(connection, "Subscription", subject);
    return status;
}

natsStatus Connector::Request(natsConnection* connection, const char* subject, const std::string& reply,
                              std::string_view data)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    return natsConnection_PublishRequest(connection, subject, reply.c_str(), data.data(), static_cast<int>(data.size()));
}

bool Connector::Publish(const char* channel, const char* eventId, const void* data, uint32 size)
{
    kovDebugSeq trace(TraceCode(), "Connector::Publish");
    const std::string name = channel != nullptr ? channel : "";
    std::string reason;
    if (!CheckChannelName(name, false, reason)) {
        kovSetLastError("cannot publish: %s", reason.c_str());
        return false;
    }
    if (data == nullptr && size != 0) {
        kovSetLastError("cannot publish to '%s': no data for %u bytes", EscapeBusText(name).c_str(), size);
        return false;
    }
    natsMsg* message = nullptr;
    natsStatus status = natsMsg_Create(&message, name.c_str(), nullptr, static_cast<const char*>(data), static_cast<int>(size));
    if (status == NATS_OK && eventId != nullptr && eventId[0] != '\0')
        status = natsMsgHeader_Set(message, kEventIdHeader, eventId);
    if (status == NATS_OK) {
        std::lock_guard<std::mutex> lock(m_checkMutex);
        status = natsConnection_PublishMsg(Connection(), message);
    }
    natsMsg_Destroy(message);
    if (status == NATS_OK) return true;
    kovSetLastError("cannot publish to '%s': %s", EscapeBusText(name).c_str(), natsStatus_GetText(status));
    return false;
}

bool Connector::GetChannelList(kovStringArray& channels)
{
    kovDebugSeq trace(TraceCode(), "Connector::GetChannelList");
    std::set<std::string> names;
    std::string reason;
    if (!m_lister.List(*this, names, reason)) {
        kovSetLastError("cannot list the channels of %s: %s", m_daemon.shown.c_str(), reason.c_str());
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

uint64_t Connector::Register(Subscription& subscription)
{
    std::lock_guard<std::mutex> lock(m_registryMutex);
    const uint64_t serial = m_nextSerial++;
    m_subscriptions[serial] = &subscription;
    return serial;
}

void Connector::Unregister(uint64_t serial)
{
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_subscriptions.erase(serial);
}

void Connector::WithConnectionState(const std::function<void(bool connected)>& step)
{
    std::lock_guard<std::mutex> lock(m_registryMutex);
    step(m_connected);
}

void Connector::RequestProbe(uint64_t serial)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_probeMutex);
    m_probeWaiting.push_back(serial);
    if (m_probeNumber == 0 || now - m_lastProbeSent >= kPresenceClockPeriod) sendProbe(now);
}

void Connector::sendProbe(Clock::time_point now)
{
    m_probeServed.insert(m_probeServed.end(), m_probeWaiting.begin(), m_probeWaiting.end());
    m_probeWaiting.clear();
    m_lastProbeSent = now;
    // Nothing to do when it cannot be sent: without answers the sinks hear "NOT CONNECTED"
    // after the first announcement's wait, as when no publisher is there.
    // A user that may not publish is refused every probe, and the refusal must not replace that
    // of a subscription being checked.
    const std::string reply = m_probeInbox + "." + std::to_string(++m_probeNumber);
    Request(Connection(), kProbeSubject, reply, {});
}

void Connector::Bury(natsSubscription* subscription)
{
    std::lock_guard<std::mutex> lock(m_buriedMutex);
    m_buried.push_back(subscription);
}

void Connector::broadcastConnectionState(bool connected)
{
    std::lock_guard<std::mutex> lock(m_registryMutex);
    if (m_connected == connected) return;  // the sinks hear changes only
    m_connected = connected;
    for (auto& [serial, subscription] : m_subscriptions) subscription->ReportConnectionState(connected);
}

void Connector::onDisconnected(natsConnection*, void* closure)
{
    static_cast<Connector*>(closure)->broadcastConnectionState(false);
}

void Connector::onReconnected(natsConnection* connection, void* closure)
{
    // The library has sent the subscriptions again; one round trip makes sure that the server
    // has them before the sinks hear that the connection is back.
    natsConnection_FlushTimeout(connection, kRoundTripTimeoutMs);
    static_cast<Connector*>(closure)->broadcastConnectionState(true);
}

void Connector::onClosed(natsConnection* connection, void* closure)
{
    // Everything happens under the mutex: once it is released with m_lastClosed set, the
    // destructor may go on and this object may be gone.
    Connector* self = static_cast<Connector*>(closure);
    std::lock_guard<std::mutex> lock(self->m_closedMutex);
    self->m_lastClosed = connection;
    self->m_closedCondition.notify_all();
    // The library gave the present connection up for good; an abandoned one has no successor.
    if (self->m_closing || connection != self->m_connection.load() || connection == self->m_abandoned) return;
    self->broadcastConnectionState(false);
    self->m_reviver.Revive(closingReason(connection, self->m_daemon.secrets));
}

void Connector::onProbeAnswer(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    // Publishers answer a probe by announcing themselves on their channels, so the first answer
    // ends the probe; only the server's "no responders" comes with news: no publisher is there
    // at all.
    Connector* self = static_cast<Connector*>(closure);
    const char* subject = natsMsg_GetSubject(message);
    const char* lastDot = strrchr(subject, '.');
    const uint64_t number = lastDot != nullptr ? strtoull(lastDot + 1, nullptr, 10) : 0;
    std::vector<uint64_t> served;
    {
        std::lock_guard<std::mutex> lock(self->m_probeMutex);
        if (number == self->m_probeNumber) served.swap(self->m_probeServed);
    }
    if (!served.empty() && natsMsg_IsNoResponders(message)) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(self->m_registryMutex);
        for (const uint64_t serial : served) {
            const auto it = self->m_subscriptions.find(serial);
            if (it != self->m_subscriptions.end()) it->second->NoPublisherAnywhere(now);
        }
    }
    natsMsg_Destroy(message);
}

}  // namespace veskcore
