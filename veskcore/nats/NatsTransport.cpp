#include "veskcore/nats/NatsTransport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/nats/NatsChannelName.h"
#include "veskbase/Escape.h"
#include "veskcore/Event.h"
#include "veskbase/nats/NatsLibraryReason.h"
#include "veskcore/Presence.h"
#include "veskcore/nats/NatsEvent.h"
#include "veskcore/nats/NatsSubscription.h"

namespace veskcore {

namespace {

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kReconnectWaitMs = 100;
constexpr int64_t kRoundTripTimeoutMs = 2000;
constexpr std::chrono::milliseconds kRoundTripTimeout{kRoundTripTimeoutMs};
// How many subscriptions have a subscription of their own to their publishers' states before
// the rest share one to every channel's.
constexpr size_t kOwnPublisherStatesLimit = 16;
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

std::unique_ptr<Transport> NatsTransport::Connect(TransportEvents& events, DaemonUrls daemon, std::string& error)
{
    std::unique_ptr<NatsTransport> transport(new (std::nothrow) NatsTransport(events));
    if (!transport) {
        error = "out of memory for the connection";
        return nullptr;
    }
    if (!transport->connect(std::move(daemon), error)) return nullptr;
    return transport;
}

NatsTransport::NatsTransport(TransportEvents& events) : m_events(events) {}

// Every subscription has ended by now; only the transport's own are left to end.
NatsTransport::~NatsTransport()
{
    {
        std::lock_guard<std::mutex> lock(m_closedMutex);
        m_closing = true;
    }
    m_reviver.Stop();  // no connection takes the present one's place from here on
    m_probeAnswers.Stop();
    m_allPublisherStates.Stop();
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

bool NatsTransport::connect(DaemonUrls daemon, std::string& error)
{
    m_daemon = std::move(daemon);
    if (!ReadAuthentication(m_authentication, error)) return false;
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
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, &NatsTransport::onDisconnected, this);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, &NatsTransport::onReconnected, this);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, &NatsTransport::onClosed, this);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, &NatsTransport::onAsyncError, this);
    if (status != NATS_OK) {
        error = "cannot prepare the connection to " + m_daemon.shown + ": " + NatsLibraryReason(status, m_daemon.secrets);
        return false;
    }
    if (!ApplyAuthentication(options, m_daemon, m_authentication, error)) return false;
    natsConnection* connection = nullptr;
    status = ConnectNats(&connection, options, m_authentication);  // the connection keeps a copy of the options
    if (status != NATS_OK) {
        error = "cannot connect to " + m_daemon.shown + ": " + NatsLibraryReason(status, m_daemon.secrets);
        return false;
    }
    m_connection = connection;

    natsInbox* inbox = nullptr;
    status = natsInbox_Create(&inbox);
    if (status == NATS_OK) {
        m_inbox = inbox;
        natsInbox_Destroy(inbox);
        m_probeInbox = m_inbox + ".probe";
        status = m_probeAnswers.Start(*this, (m_probeInbox + ".*").c_str(), &NatsTransport::onProbeAnswer, this,
                                      Listener::Carries::Convention);
    }
    if (status != NATS_OK) {
        error = "cannot subscribe to the presence probe replies on " + m_daemon.shown + ": " + natsStatus_GetText(status);
        return false;
    }
    if (!m_reviver.Start(m_daemon.shown, [this](std::string& reason) { return revive(reason); })) {
        error = "cannot start the thread that restores the connection to " + m_daemon.shown;
        return false;
    }
    return true;
}

bool NatsTransport::revive(std::string& reason)
{
    natsConnection* const old = m_connection.load();
    learnServers(old);
    natsConnection* fresh = nullptr;
    natsStatus status = ConnectNats(&fresh, m_options, m_authentication);
    if (status != NATS_OK) {
        reason = NatsLibraryReason(status, m_daemon.secrets);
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
        if (status == NATS_OK) status = m_allPublisherStates.Restart();
        std::lock_guard<std::mutex> lock(m_subscriptionsMutex);
        for (auto it = m_subscriptions.begin(); status == NATS_OK && it != m_subscriptions.end(); ++it)
            status = (*it)->Restore();
    }
    if (status != NATS_OK) {
        reason = std::string("cannot subscribe again: ") + natsStatus_GetText(status);
        return false;
    }
    // As after a reconnection: the server has every subscription before the sinks hear of it.
    natsConnection_FlushTimeout(fresh, kRoundTripTimeoutMs);
    m_events.ConnectionRestored();
    return true;
}

void NatsTransport::learnServers(natsConnection* connection)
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

bool NatsTransport::CheckChannelName(const std::string& name, bool subscribing, std::string& reason) const
{
    return veskcore::CheckNatsChannelName(name, subscribing, reason);
}

SubscribeOutcome NatsTransport::Subscribe(const std::string& name, ChannelFeed& feed)
{
    SubscribeOutcome outcome;
    auto subscription = std::make_unique<NatsSubscription>(*this, name, feed);
    const std::string shownName = EscapeBusText(name);
    natsStatus status = NATS_OK;
    std::string refusal;
    bool skipped = false;
    {
        // The subscription to the publishers' states (unless this one shares the transport's,
        // checked on its own before) goes out first, then the events', then one round trip.
        // The server answers in order and libnats keeps only the last refusal, so a refusal of
        // the events' subscription cannot hide behind one of the publishers' states, and a
        // last refusal that names the publishers' states means that the events' subscription
        // was taken. A text naming a subject may also be left from an earlier refusal of the
        // same subject; the server's permissions stand for the life of the connection, so that
        // still means "refused".
        //
        // A daemon that did not answer one check in time has likely stopped answering: the
        // names that follow within the same span fail at once instead of each waiting as long.
        std::lock_guard<std::mutex> lock(m_checkMutex);
        natsConnection* const connection = m_connection.load();
        skipped = Clock::now() < m_unansweredUntil;
        if (skipped) {
            status = NATS_TIMEOUT;
        } else {
            const bool shares = sharesPublisherStates(connection);
            if (shares) subscription->SharePublisherStates(m_presenceRouter);
            else status = subscription->StartPublisherStates();
            if (status == NATS_OK) status = subscription->StartEvents();
            if (status == NATS_OK) status = roundTrip(connection);
            if (status == NATS_OK) refusal = refusalOf(connection, "Subscription", name);
            if (status == NATS_OK && refusal.empty() && !shares)
                outcome.publisherStatesRefusal = refusalOf(connection, "Subscription", std::string(kPublisherStatePrefix) + name);
        }
    }
    if (skipped)
        outcome.error = "cannot subscribe to '" + shownName + "' on " + m_daemon.shown +
                        ": the daemon did not answer the check of an earlier subscription within " +
                        std::to_string(kRoundTripTimeoutMs) + " ms; not tried";
    else if (!refusal.empty())
        outcome.error = "subscription to '" + shownName + "' refused by the daemon: " + EscapeBusText(refusal);
    else if (status != NATS_OK)
        outcome.error = "cannot subscribe to '" + shownName + "' on " + m_daemon.shown + ": " + natsStatus_GetText(status);
    if (!outcome.error.empty()) {
        // Out to the daemon, it may still hand something on before it ends.
        if (!skipped) outcome.subscription = std::move(subscription);
        return outcome;
    }
    if (!outcome.publisherStatesRefusal.empty()) {
        // The events still come; only their publishers' state cannot be known.
        subscription->GiveUpPublisherStates();
        outcome.publisherStatesRefusal = EscapeBusText(outcome.publisherStatesRefusal);
    }
    outcome.subscription = std::move(subscription);
    return outcome;
}

bool NatsTransport::sharesPublisherStates(natsConnection* connection)
{
    if (m_sharedPublisherStates == SharedPublisherStates::NotYet && m_ownPublisherStates >= kOwnPublisherStatesLimit) {
        const std::string all = std::string(kPublisherStatePrefix) + ">";
        natsStatus status = m_allPublisherStates.Start(*this, all.c_str(), &NatsTransport::onSharedPublisherState, this,
                                                              Listener::Carries::Convention);
        if (status == NATS_OK) status = roundTrip(connection);
        const bool taken = status == NATS_OK && refusalOf(connection, "Subscription", all).empty();
        if (!taken) m_allPublisherStates.Unsubscribe();
        m_sharedPublisherStates = taken ? SharedPublisherStates::Made : SharedPublisherStates::Refused;
    }
    if (m_sharedPublisherStates == SharedPublisherStates::Made) return true;
    ++m_ownPublisherStates;
    return false;
}

void NatsTransport::Enter(NatsSubscription& subscription)
{
    std::lock_guard<std::mutex> lock(m_subscriptionsMutex);
    m_subscriptions.insert(&subscription);
}

void NatsTransport::Leave(NatsSubscription& subscription)
{
    std::lock_guard<std::mutex> lock(m_subscriptionsMutex);
    m_subscriptions.erase(&subscription);
}

bool NatsTransport::Publish(const std::string& name, const char* eventId, const void* data, uint32_t size,
                            std::string& reason)
{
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
    reason = natsStatus_GetText(status);
    return false;
}

bool NatsTransport::ListChannels(std::set<std::string>& channels, std::string& reason)
{
    return m_lister.List(*this, channels, reason);
}

void NatsTransport::SendProbe(uint64_t number)
{
    // A user that may not publish is refused every probe, and the refusal must not replace that
    // of a subscription being checked: it goes out as a request.
    Request(Connection(), kProbeSubject, m_probeInbox + "." + std::to_string(number), {});
}

natsStatus NatsTransport::roundTrip(natsConnection* connection)
{
    const natsStatus status = natsConnection_FlushTimeout(connection, kRoundTripTimeoutMs);
    if (status == NATS_TIMEOUT) m_unansweredUntil = Clock::now() + kRoundTripTimeout;
    return status;
}

natsStatus NatsTransport::CheckedRequest(natsConnection* connection, const char* subject, const std::string& reply,
                                     std::string_view data, std::string& refusal)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    natsStatus status = natsConnection_PublishRequest(connection, subject, reply.c_str(), data.data(),
                                                      static_cast<int>(data.size()));
    if (status == NATS_OK) status = roundTrip(connection);
    if (status == NATS_OK) refusal = refusalOf(connection, "Publish", subject);
    return status;
}

natsStatus NatsTransport::CheckedSubscribeSync(natsSubscription** subscription, natsConnection* connection,
                                           const std::string& subject, std::string& refusal)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    natsStatus status = natsConnection_SubscribeSync(subscription, connection, subject.c_str());
    if (status == NATS_OK) status = roundTrip(connection);
    if (status == NATS_OK) refusal = refusalOf(connection, "Subscription", subject);
    return status;
}

natsStatus NatsTransport::Request(natsConnection* connection, const char* subject, const std::string& reply,
                              std::string_view data)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    return natsConnection_PublishRequest(connection, subject, reply.c_str(), data.data(), static_cast<int>(data.size()));
}

void NatsTransport::Bury(natsSubscription* subscription)
{
    std::lock_guard<std::mutex> lock(m_buriedMutex);
    m_buried.push_back(subscription);
}

void NatsTransport::onDisconnected(natsConnection*, void* closure)
{
    NatsTransport* self = static_cast<NatsTransport*>(closure);
    self->markConnectionLost();
    self->m_events.ConnectionLost();
}

void NatsTransport::markConnectionLost()
{
    const std::lock_guard<std::mutex> lock(m_subscriptionsMutex);
    for (NatsSubscription* subscription : m_subscriptions) subscription->ConnectionLost();
}

void NatsTransport::onReconnected(natsConnection* connection, void* closure)
{
    // The library has sent the subscriptions again; one round trip makes sure that the server
    // has them before the sinks hear that the connection is back.
    natsConnection_FlushTimeout(connection, kRoundTripTimeoutMs);
    static_cast<NatsTransport*>(closure)->m_events.ConnectionRestored();
}

void NatsTransport::onClosed(natsConnection* connection, void* closure)
{
    // Everything happens under the mutex: once it is released with m_lastClosed set, the
    // destructor may go on and this object may be gone.
    NatsTransport* self = static_cast<NatsTransport*>(closure);
    std::lock_guard<std::mutex> lock(self->m_closedMutex);
    self->m_lastClosed = connection;
    self->m_closedCondition.notify_all();
    // The library gave the present connection up for good; an abandoned one has no successor.
    if (self->m_closing || connection != self->m_connection.load() || connection == self->m_abandoned) return;
    self->markConnectionLost();
    self->m_events.ConnectionLost();
    self->m_reviver.Revive(closingReason(connection, self->m_daemon.secrets));
}

void NatsTransport::onAsyncError(natsConnection*, natsSubscription*, natsStatus status, void* closure)
{
    // The library tells this when a subscription's queue first overflows; it counts the drops.
    if (status == NATS_SLOW_CONSUMER) static_cast<NatsTransport*>(closure)->m_heardOfDrops = true;
}

void NatsTransport::onProbeAnswer(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    NatsTransport* self = static_cast<NatsTransport*>(closure);
    const char* subject = natsMsg_GetSubject(message);
    const char* lastDot = strrchr(subject, '.');
    const uint64_t number = lastDot != nullptr ? strtoull(lastDot + 1, nullptr, 10) : 0;
    self->m_events.ProbeAnswered(number, natsMsg_IsNoResponders(message));
    natsMsg_Destroy(message);
}

void NatsTransport::onSharedPublisherState(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    Announcement announcement;
    if (ReadAnnouncement(message, announcement))
        static_cast<NatsTransport*>(closure)->m_presenceRouter.Route(announcement.channel, announcement.publisher,
                                                                     announcement.state);
    natsMsg_Destroy(message);
}

}  // namespace veskcore
