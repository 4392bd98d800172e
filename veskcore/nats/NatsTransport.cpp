#include "veskcore/nats/NatsTransport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "veskbase/StartThread.h"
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
// While subscriptions wait to be confirmed, the asker tries a round trip this often, each
// waiting as long, so that a subscription made meanwhile waits for the check lock no longer.
constexpr std::chrono::milliseconds kConfirmPeriod{250};
constexpr int64_t kConfirmRoundTripMs = 250;
// A refusal that reads as the one before it (the same subject refused again) is known by the
// error handler's call, on the library's callback thread; a granted one never makes such a call,
// and is taken as granted after this wait.
constexpr std::chrono::milliseconds kRefusalHeardWait{1000};
// How many subscriptions have a subscription of their own to their publishers' states before
// the rest share one to every channel's.
constexpr size_t kOwnPublisherStatesLimit = 16;
// The server's reason when it refused `what` ("Subscription" or "Publish") to `subject`, or "".
std::string refusalOf(natsConnection* connection, std::string_view what, std::string_view subject)
{
    const char* text = nullptr;
    if (natsConnection_GetLastError(connection, &text) != NATS_NOT_PERMITTED || text == nullptr) return "";
    const std::string lastError = text;
    natsConnection_Status(connection);  // orders the copy before the reader's next write (see lastError)
    const std::string naming = std::string(what) + " to \"" + std::string(subject) + "\"";
    return lastError.find(naming) != std::string::npos ? lastError : "";
}

// The subject that a refusal of a subscription names ("Permissions Violation for Subscription to
// "<subject>"", at a reload followed by " (sid <id>)"), and that id, or 0; false for any other text.
bool refusedSubscription(const std::string& text, std::string& subject, int64_t& sid)
{
    static constexpr std::string_view kNaming = "Subscription to \"";
    const size_t start = text.find(kNaming);
    if (start == std::string::npos) return false;
    const size_t first = start + kNaming.size();
    const size_t end = text.find('"', first);
    if (end == std::string::npos) return false;
    subject = text.substr(first, end - first);
    sid = 0;
    const size_t sidAt = text.find("(sid ", end);
    if (sidAt != std::string::npos) {
        size_t digits = sidAt + 5;
        if (digits < text.size() && text[digits] == '"') ++digits;
        sid = strtoll(text.c_str() + digits, nullptr, 10);
    }
    return true;
}

// The server's reason for refusing a subscription, as the user reads it: without the server's
// id of the subscription, which a reload adds and which means nothing to the user.
std::string shownRefusal(const std::string& text)
{
    const size_t sid = text.find(" (sid ");
    return EscapeBusText(sid == std::string::npos ? text : text.substr(0, sid));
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
    {
        std::lock_guard<std::mutex> lock(m_heardMutex);
        m_stopping = true;
    }
    m_heardCondition.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_askMutex);
        m_askStopping = true;
    }
    m_askWake.notify_all();
    if (m_asker.joinable()) m_asker.join();
    {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        m_probeStopping = true;
    }
    m_probeWake.notify_all();
    if (m_prober.joinable()) m_prober.join();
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
    if (!StartThread(m_prober, &NatsTransport::runProber, this) || !StartThread(m_asker, &NatsTransport::runAsker, this)) {
        error = "cannot start the threads that ask " + m_daemon.shown + " for the subscriptions";
        return false;
    }
    return true;
}

bool NatsTransport::revive(std::string& reason)
{
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        generation = m_losses;
    }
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
    // As after a reconnection: the server has judged every subscription before the sinks hear
    // of it.
    settle(fresh, generation);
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
    Verdict verdict = Verdict::Granted;
    std::string refusal;
    {
        // The subscription to the publishers' states (unless this one shares the transport's,
        // checked on its own before) goes out first, then the events', then one round trip.
        // The server answers in order and libnats keeps only the last refusal, so a refusal of
        // the events' subscription cannot hide behind one of the publishers' states, and a
        // last refusal that names the publishers' states means that the events' subscription
        // was taken (see judge for a refusal that reads as an earlier one).
        //
        // A round trip that timed out is no refusal: the server may well hold the subscription.
        // It is kept, unconfirmed, and the asker confirms it once the server answers again;
        // until then the names that follow go out unconfirmed at once, instead of each waiting
        // in vain.
        std::lock_guard<std::mutex> lock(m_checkMutex);
        natsConnection* const connection = m_connection.load();
        const LastError before = m_lastRead;
        const uint64_t heardBefore = refusalsHeard();
        const bool shares = sharesPublisherStates(connection);
        if (shares) subscription->SharePublisherStates(m_presenceRouter);
        else status = subscription->StartPublisherStates();
        if (status == NATS_OK) status = subscription->StartEvents();
        const bool connected = natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
        if (status == NATS_OK && m_unanswered && connected) verdict = Verdict::NoAnswer;
        else if (status == NATS_OK) verdict = judge(connection, name, before, heardBefore, kRoundTripTimeoutMs, refusal, status);
        // A connection that is down (the daemon gone, the library reconnecting) fails the
        // subscription as before: only a daemon that holds the connection and answers nothing
        // leaves it unconfirmed.
        if (verdict == Verdict::NoAnswer && status == NATS_TIMEOUT && connected) status = NATS_OK;
        if (status == NATS_OK && verdict == Verdict::Granted && !shares)
            outcome.publisherStatesRefusal = refusalOf(connection, "Subscription", std::string(kPublisherStatePrefix) + name);
        if (status == NATS_OK && verdict != Verdict::Refused) {
            if (verdict == Verdict::NoAnswer && m_baselineState == Baseline::None) {
                m_baselineState = Baseline::Kept;
                m_baseline = before;
                m_baselineHeard = heardBefore;
            }
            std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
            setHold(*subscription, verdict == Verdict::Granted ? NatsSubscription::Hold::Held
                                                               : NatsSubscription::Hold::Unconfirmed);
        }
    }
    if (verdict == Verdict::Refused)
        outcome.error = "subscription to '" + shownName + "' refused by the daemon: " + EscapeBusText(refusal);
    else if (status != NATS_OK)
        outcome.error = "cannot subscribe to '" + shownName + "' on " + m_daemon.shown + ": " + natsStatus_GetText(status);
    if (!outcome.error.empty()) {
        // Out to the daemon, it may still hand something on before it ends.
        outcome.subscription = std::move(subscription);
        return outcome;
    }
    if (verdict == Verdict::NoAnswer) {
        // Wake the asker now: it confirms the subscription as soon as the server answers.
        m_askWake.notify_all();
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
    // While the server answers nothing, whether it takes the shared subscription cannot be
    // known: the subscriptions go on having their own.
    if (m_sharedPublisherStates == SharedPublisherStates::NotYet && m_ownPublisherStates >= kOwnPublisherStatesLimit &&
        !m_unanswered) {
        const std::string all = std::string(kPublisherStatePrefix) + ">";
        natsStatus status = m_allPublisherStates.Start(*this, all.c_str(), &NatsTransport::onSharedPublisherState, this,
                                                              Listener::Carries::Convention);
        if (status == NATS_OK) status = roundTrip(connection, kRoundTripTimeoutMs);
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
    // of a subscription being checked: it goes out as a request, under the check lock, which a
    // check may hold for a round trip. So the probe thread sends it; only the last probe asked
    // for counts.
    {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        m_probeNumber = number;
    }
    m_probeWake.notify_all();
}

void NatsTransport::runProber()
{
    std::unique_lock<std::mutex> lock(m_probeMutex);
    for (;;) {
        m_probeWake.wait(lock, [this] { return m_probeStopping || m_probeNumber != 0; });
        if (m_probeStopping) return;
        const uint64_t number = std::exchange(m_probeNumber, 0);
        lock.unlock();
        Request(Connection(), kProbeSubject, m_probeInbox + "." + std::to_string(number), {});
        lock.lock();
    }
}

natsStatus NatsTransport::roundTrip(natsConnection* connection, int64_t timeoutMs)
{
    const natsStatus status = natsConnection_FlushTimeout(connection, timeoutMs);
    if (status == NATS_TIMEOUT) m_unanswered = true;
    else if (status == NATS_OK) m_unanswered = false;
    return status;
}

NatsTransport::LastError NatsTransport::readLastError(natsConnection* connection)
{
    m_lastRead = lastError(connection);
    return m_lastRead;
}

NatsTransport::LastError NatsTransport::lastError(natsConnection* connection)
{
    LastError error;
    const char* text = nullptr;
    error.status = natsConnection_GetLastError(connection, &text);
    if (error.status != NATS_OK && text != nullptr) error.text = text;
    // The text is the connection's own buffer, which the library's reader writes under the
    // connection's lock: taking that lock once more orders this copy before the next write.
    natsConnection_Status(connection);
    return error;
}

NatsTransport::Verdict NatsTransport::judge(natsConnection* connection, const std::string& subject, const LastError& before,
                                            uint64_t heardBefore, int64_t timeoutMs, std::string& refusal, natsStatus& status)
{
    status = roundTrip(connection, timeoutMs);
    if (status != NATS_OK) return Verdict::NoAnswer;
    const LastError after = readLastError(connection);
    const std::string naming = "Subscription to \"" + subject + "\"";
    if (after.status != NATS_NOT_PERMITTED || after.text.find(naming) == std::string::npos) return Verdict::Granted;
    refusal = after.text;
    if (after != before) return Verdict::Refused;
    // The last error reads as before: the server refused the subject again, or it took it and
    // the text is left from an earlier refusal (permissions change at a reload). Only a new
    // refusal makes the error handler's call.
    return waitForRefusal(heardBefore) ? Verdict::Refused : Verdict::Granted;
}

NatsTransport::Verdict NatsTransport::probe(natsConnection* connection, const std::string& subject, std::string& refusal)
{
    const LastError before = m_lastRead;
    const uint64_t heardBefore = refusalsHeard();
    natsSubscription* asking = nullptr;
    natsStatus status = natsConnection_SubscribeSync(&asking, connection, subject.c_str());
    if (status != NATS_OK) return Verdict::NoAnswer;
    const Verdict verdict = judge(connection, subject, before, heardBefore, kRoundTripTimeoutMs, refusal, status);
    // Destroyed with the connection, as every subscription that may have had messages.
    natsSubscription_Unsubscribe(asking);
    Bury(asking);
    return verdict;
}

void NatsTransport::setHold(NatsSubscription& subscription, NatsSubscription::Hold hold, const std::string& refusal)
{
    using Hold = NatsSubscription::Hold;
    const Hold was = subscription.m_hold;
    if (was == hold && (hold != Hold::Refused || subscription.m_refusal == refusal)) return;
    subscription.m_hold = hold;
    subscription.m_refusal = hold == Hold::Refused ? refusal : "";
    // Under the lock, so that the feed hears the changes in the order they were made.
    if (hold == Hold::Held) {
        if (was != Hold::Checking) subscription.Feed().Held(true, "");
    } else if (hold == Hold::Unconfirmed) {
        if (was != Hold::Unconfirmed) subscription.Feed().Held(false, "");
    } else if (hold == Hold::Refused) {
        subscription.Feed().Held(false, shownRefusal(refusal));
    }
}

std::vector<std::string> NatsTransport::channelsHeld(NatsSubscription::Hold hold) const
{
    std::set<std::string> channels;
    for (NatsSubscription* subscription : m_subscriptions)
        if (subscription->m_hold == hold) channels.insert(subscription->Channel());
    return {channels.begin(), channels.end()};
}

bool NatsTransport::askFor(const std::vector<std::string>& channels, std::initializer_list<NatsSubscription::Hold> which,
                           bool resent)
{
    using Hold = NatsSubscription::Hold;
    const auto among = [&](Hold hold) { return std::find(which.begin(), which.end(), hold) != which.end(); };
    for (const std::string& channel : channels) {
        if (m_stopping) return false;
        std::string refusal;
        std::lock_guard<std::mutex> lock(m_checkMutex);
        const Verdict verdict = probe(m_connection.load(), channel, refusal);
        std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
        for (NatsSubscription* subscription : m_subscriptions) {
            if (subscription->Channel() != channel || !among(subscription->m_hold)) continue;
            if (verdict == Verdict::Refused) {
                setHold(*subscription, Hold::Refused, refusal);
            } else if (verdict == Verdict::Granted) {
                // The server dropped a refused subscription: only a new one is held.
                if (subscription->m_hold == Hold::Refused && !resent && subscription->Resubscribe() != NATS_OK) continue;
                setHold(*subscription, Hold::Held);
            } else if (subscription->m_hold == Hold::Held) {
                setHold(*subscription, Hold::Unconfirmed);
            }
        }
        if (verdict == Verdict::NoAnswer) {
            // The rest waits for the server to answer again, unconfirmed.
            for (NatsSubscription* subscription : m_subscriptions) {
                if (subscription->m_hold == Hold::Held && among(Hold::Held) &&
                    std::find(channels.begin(), channels.end(), subscription->Channel()) != channels.end())
                    setHold(*subscription, Hold::Unconfirmed);
            }
            m_baselineState = Baseline::Lost;
            return false;
        }
    }
    return true;
}

void NatsTransport::runAsker()
{
    using Hold = NatsSubscription::Hold;
    Clock::time_point nextAskAgain = Clock::now() + kAskAgainPeriod;
    std::unique_lock<std::mutex> lock(m_askMutex);
    while (!m_askStopping) {
        m_askWake.wait_for(lock, kConfirmPeriod, [this] { return m_askStopping || m_settleWanted || m_refusalWanted; });
        if (m_askStopping) return;
        const bool settling = std::exchange(m_settleWanted, false);
        const uint64_t generation = m_settleGeneration;
        const bool reading = std::exchange(m_refusalWanted, false);
        lock.unlock();
        if (settling) settle(m_connection.load(), generation);
        if (reading && readRefusal()) {
            // A reload of the server's permissions dropped a subscription; it tells of each
            // that it dropped, but the connection keeps only the last of those texts.
            std::vector<std::string> held;
            {
                std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
                held = channelsHeld(Hold::Held);
            }
            askFor(held, {Hold::Held}, false);
        }
        confirmUnconfirmed();
        if (Clock::now() >= nextAskAgain) {
            std::vector<std::string> refused;
            {
                std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
                refused = channelsHeld(Hold::Refused);
            }
            askFor(refused, {Hold::Refused}, false);
            nextAskAgain = Clock::now() + kAskAgainPeriod;
        }
        lock.lock();
    }
}

void NatsTransport::confirmUnconfirmed()
{
    using Hold = NatsSubscription::Hold;
    std::vector<std::string> doubtful;
    {
        std::lock_guard<std::mutex> lock(m_checkMutex);
        natsConnection* const connection = m_connection.load();
        {
            std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
            if (channelsHeld(Hold::Unconfirmed).empty()) return;
        }
        // Every unconfirmed subscription went out before this round trip, under the lock.
        if (roundTrip(connection, kConfirmRoundTripMs) != NATS_OK) return;
        const LastError after = readLastError(connection);
        const bool noneRefused =
            m_baselineState == Baseline::Kept && after == m_baseline && refusalsHeard() == m_baselineHeard;
        m_baselineState = Baseline::None;
        std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
        for (NatsSubscription* subscription : m_subscriptions) {
            if (subscription->m_hold != Hold::Unconfirmed) continue;
            if (after.status == NATS_NOT_PERMITTED &&
                after.text.find("Subscription to \"" + subscription->Channel() + "\"") != std::string::npos)
                setHold(*subscription, Hold::Refused, after.text);
            else if (noneRefused)
                setHold(*subscription, Hold::Held);
            else
                doubtful.push_back(subscription->Channel());
        }
    }
    // The server refused something meanwhile, and keeps only the last text of it: each of the
    // others is asked on its own.
    std::sort(doubtful.begin(), doubtful.end());
    doubtful.erase(std::unique(doubtful.begin(), doubtful.end()), doubtful.end());
    askFor(doubtful, {Hold::Unconfirmed}, true);
}

void NatsTransport::settle(natsConnection* connection, uint64_t generation)
{
    using Hold = NatsSubscription::Hold;
    std::vector<std::string> others;
    bool answered = false;
    {
        // The library sent every subscription again, the refused and the unconfirmed too, and
        // cleared the last error before it did: now the last error tells of this connection.
        std::lock_guard<std::mutex> lock(m_checkMutex);
        answered = roundTrip(connection, kRoundTripTimeoutMs) == NATS_OK;
        const LastError after = answered ? readLastError(connection) : LastError{};
        // Any refusal may hide others, of subscriptions too, behind it (a probe's among them).
        std::string refusedChannel;
        int64_t sid = 0;
        const bool refusedSome = after.status == NATS_NOT_PERMITTED;
        if (!refusedSome || !refusedSubscription(after.text, refusedChannel, sid)) refusedChannel.clear();
        std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
        if (!answered) m_baselineState = Baseline::Lost;
        for (NatsSubscription* subscription : m_subscriptions) {
            if (subscription->m_hold == Hold::Checking) continue;
            if (!answered) {
                if (subscription->m_hold == Hold::Held) setHold(*subscription, Hold::Unconfirmed);
            } else if (!refusedSome) {
                setHold(*subscription, Hold::Held);
            } else if (subscription->Channel() == refusedChannel) {
                setHold(*subscription, Hold::Refused, after.text);
            }
        }
        if (answered && refusedSome) {
            // Only the last refusal is known: each other channel is asked on its own.
            std::set<std::string> channels;
            for (NatsSubscription* subscription : m_subscriptions)
                if (subscription->m_hold != Hold::Checking && subscription->Channel() != refusedChannel)
                    channels.insert(subscription->Channel());
            others.assign(channels.begin(), channels.end());
        }
    }
    if (!others.empty()) askFor(others, {Hold::Held, Hold::Unconfirmed, Hold::Refused}, true);
    if (!answered) m_askWake.notify_all();
    restored(generation);
}

void NatsTransport::restored(uint64_t generation)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (generation == m_losses) m_events.ConnectionRestored();
}

uint64_t NatsTransport::refusalsHeard()
{
    std::lock_guard<std::mutex> lock(m_heardMutex);
    return m_refusalsHeard;
}

bool NatsTransport::waitForRefusal(uint64_t heardBefore)
{
    std::unique_lock<std::mutex> lock(m_heardMutex);
    return m_heardCondition.wait_for(lock, kRefusalHeardWait, [&] { return m_refusalsHeard > heardBefore || m_stopping; }) &&
           m_refusalsHeard > heardBefore;
}

void NatsTransport::heardRefusal(natsConnection* connection)
{
    // The text of the refusal is the connection's last error, which the library's reader
    // writes while it reads the server's next one: only the asker reads it, under the check
    // lock, while no command of ours can be refused.
    if (connection != m_connection.load()) return;
    {
        std::lock_guard<std::mutex> lock(m_heardMutex);
        ++m_refusalsHeard;
    }
    m_heardCondition.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_askMutex);
        m_refusalWanted = true;
    }
    m_askWake.notify_all();
}

bool NatsTransport::readRefusal()
{
    using Hold = NatsSubscription::Hold;
    std::lock_guard<std::mutex> lock(m_checkMutex);
    natsConnection* const connection = m_connection.load();
    // After a round trip the server has said all it will of what went out before; nothing of
    // ours goes out meanwhile, so the text stays put while it is read.
    if (roundTrip(connection, kConfirmRoundTripMs) != NATS_OK) {
        std::lock_guard<std::mutex> asking(m_askMutex);
        m_refusalWanted = true;  // read once the server answers again
        return false;
    }
    const LastError error = readLastError(connection);
    std::string channel;
    int64_t sid = 0;
    if (error.status != NATS_NOT_PERMITTED || !refusedSubscription(error.text, channel, sid)) return false;
    // The text may be that of a later refusal than the one heard; it is a refusal all the same.
    // A subscription being checked is judged by its check alone.
    std::lock_guard<std::mutex> subscriptions(m_subscriptionsMutex);
    for (NatsSubscription* subscription : m_subscriptions) {
        if (subscription->m_hold != Hold::Held && subscription->m_hold != Hold::Unconfirmed) continue;
        const bool named = sid != 0 ? subscription->EventsId() == sid : subscription->Channel() == channel;
        if (named) setHold(*subscription, Hold::Refused, error.text);
    }
    // At a reload the server drops each subscription that it no longer allows and names it,
    // but the connection keeps only the last text: every other one is asked again.
    return sid != 0;
}

natsStatus NatsTransport::CheckedRequest(natsConnection* connection, const char* subject, const std::string& reply,
                                     std::string_view data, std::string& refusal)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    natsStatus status = natsConnection_PublishRequest(connection, subject, reply.c_str(), data.data(),
                                                      static_cast<int>(data.size()));
    if (status == NATS_OK) status = roundTrip(connection, kRoundTripTimeoutMs);
    if (status == NATS_OK) refusal = refusalOf(connection, "Publish", subject);
    return status;
}

natsStatus NatsTransport::CheckedSubscribeSync(natsSubscription** subscription, natsConnection* connection,
                                           const std::string& subject, std::string& refusal)
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    natsStatus status = natsConnection_SubscribeSync(subscription, connection, subject.c_str());
    if (status == NATS_OK) status = roundTrip(connection, kRoundTripTimeoutMs);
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
    std::lock_guard<std::mutex> lock(self->m_stateMutex);
    ++self->m_losses;
    self->m_events.ConnectionLost();
}

void NatsTransport::markConnectionLost()
{
    const std::lock_guard<std::mutex> lock(m_subscriptionsMutex);
    for (NatsSubscription* subscription : m_subscriptions) subscription->ConnectionLost();
}

void NatsTransport::onReconnected(natsConnection* connection, void* closure)
{
    // The library has sent the subscriptions again. The asker learns what the server took of
    // them before the sinks hear that the connection is back: that takes round trips, which
    // must not hold up this thread, the one that tells of each refusal.
    NatsTransport* self = static_cast<NatsTransport*>(closure);
    if (connection != self->m_connection.load()) return;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(self->m_stateMutex);
        generation = self->m_losses;
    }
    {
        std::lock_guard<std::mutex> lock(self->m_askMutex);
        self->m_settleWanted = true;
        self->m_settleGeneration = generation;
    }
    self->m_askWake.notify_all();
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
    {
        std::lock_guard<std::mutex> state(self->m_stateMutex);
        ++self->m_losses;
        self->m_events.ConnectionLost();
    }
    self->m_reviver.Revive(closingReason(connection, self->m_daemon.secrets));
}

void NatsTransport::onAsyncError(natsConnection* connection, natsSubscription*, natsStatus status, void* closure)
{
    NatsTransport* self = static_cast<NatsTransport*>(closure);
    // The library tells this when a subscription's queue first overflows; it counts the drops.
    if (status == NATS_SLOW_CONSUMER) self->m_heardOfDrops = true;
    // The server refused something (libnats 3.4 names no subscription here; the connection's
    // last error has the server's text).
    if (status == NATS_NOT_PERMITTED) self->heardRefusal(connection);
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
