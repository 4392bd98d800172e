#include "veskcore/mqtt/MqttTransport.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <new>

#include "veskbase/Escape.h"
#include "veskbase/StartThread.h"
#include "veskbase/mqtt/MqttChannelName.h"
#include "veskbase/mqtt/MqttConvention.h"
#include "veskcore/mqtt/MqttSubscription.h"
#include "veskcore/mqtt/RetainedTopics.h"

namespace veskcore {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAnswerTimeout{2000};
// The broker takes the client for gone after one and a half of these without a packet.
constexpr int kKeepAliveSeconds = 10;
// How long one turn of the network thread's loop waits for the socket at most.
constexpr int kLoopWaitMs = 200;
// Not a reason code of MQTT's: the connection ended before the broker answered.
constexpr int kLostBeforeAnswer = -1;

// A watcher hears each message at the QoS its publisher chose (the broker grants at most what
// the subscription asks), with the retain flag as published; the messages that the broker
// retained before the subscription are the state of the past, not events: --list shows their
// topics.
constexpr int kEventsQos = 2;
constexpr int kEventsOptions = MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER;
// A retained "up" may be left by a publisher whose will the broker has not yet sent: only the
// live announcements count, and a probe asks for them.
constexpr int kPublisherStatesQos = 1;
constexpr int kPublisherStatesOptions = MQTT_SUB_OPT_SEND_RETAIN_NEVER;

// Subscribes `client` to `filter` with its own identifier; the message id in `mid`.
int subscribe(struct mosquitto* client, int& mid, const std::string& filter, int identifier, int qos, int options)
{
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_varint(&properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, static_cast<uint32_t>(identifier));
    const int status = mosquitto_subscribe_v5(client, &mid, filter.c_str(), qos, options, properties);
    mosquitto_property_free_all(&properties);
    return status;
}

}  // namespace

std::unique_ptr<Transport> MqttTransport::Connect(TransportEvents& events, DaemonUrls daemon, std::string& error)
{
    std::unique_ptr<MqttTransport> transport(new (std::nothrow) MqttTransport(events, std::move(daemon)));
    if (!transport) {
        error = "out of memory for the connection";
        return nullptr;
    }
    if (!transport->connect(error)) return nullptr;
    return transport;
}

MqttTransport::MqttTransport(TransportEvents& events, DaemonUrls daemon) : m_events(events), m_daemon(std::move(daemon)) {}

// Every subscription has ended by now.
MqttTransport::~MqttTransport()
{
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_closing = true;
    }
    m_liveChanged.notify_all();
    m_reviver.Stop();  // an attempt in progress sees m_closing and ends
    if (m_client != nullptr) {
        mosquitto_disconnect(m_client);  // wakes the loop, which then ends
        if (m_network.joinable()) m_network.join();
        mosquitto_destroy(m_client);
    }
    m_delivery.Stop();
}

bool MqttTransport::connect(std::string& error)
{
    if (!ReadAuthentication(m_authentication, error) || !ReadMqttBrokers(m_daemon, m_brokers, error)) return false;
    if (!m_delivery.Start()) {
        error = "cannot start the thread that delivers the events of " + m_daemon.shown;
        return false;
    }
    m_client = NewMqttClient(m_daemon, m_authentication, this, error);
    if (m_client == nullptr) return false;
    mosquitto_connect_v5_callback_set(m_client, &MqttTransport::onConnect);
    mosquitto_disconnect_v5_callback_set(m_client, &MqttTransport::onDisconnect);
    mosquitto_subscribe_v5_callback_set(m_client, &MqttTransport::onSubscribe);
    mosquitto_message_v5_callback_set(m_client, &MqttTransport::onMessage);
    mosquitto_log_callback_set(m_client, &MqttTransport::onLog);
    // Other threads subscribe and publish while ours runs the loop: the library queues their
    // packets for it and wakes it.
    mosquitto_threaded_set(m_client, true);

    std::string reasons;
    bool connected = false;
    for (size_t at = 0; at < m_brokers.size() && !connected; ++at) {
        std::string reason;
        connected = attempt(m_brokers[at], reason);
        if (connected) {
            m_brokerAt = at;
            break;
        }
        if (m_brokers.size() > 1) reason = MqttBrokerName(m_brokers[at]) + ": " + reason;
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    if (!connected) {
        error = "cannot connect to " + m_daemon.shown + ": " + Scrub(reasons, m_daemon.secrets);
        return false;
    }
    m_live = true;
    if (!m_reviver.Start(m_daemon.shown, [this](std::string& reason) { return revive(reason); })) {
        error = "cannot start the thread that restores the connection to " + m_daemon.shown;
        return false;
    }
    if (!StartThread(m_network, &MqttTransport::run, this)) {
        error = "cannot start the thread of the connection to " + m_daemon.shown;
        return false;
    }
    return true;
}

bool MqttTransport::attempt(const MqttBroker& broker, std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_connackCode = -1;
        m_disconnectCode = -1;
    }
    const auto answered = [this] {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        return m_connackCode >= 0 || m_closing;
    };
    if (!OpenMqttConnection(m_client, broker, kKeepAliveSeconds, kAnswerTimeout, answered, m_tls, reason)) {
        reason = Scrub(reason, m_daemon.secrets);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_answerMutex);
    if (m_closing) {
        reason = "the connection is closing";
        return false;
    }
    if (m_connackCode != MQTT_RC_SUCCESS) {
        reason = "the broker refused the connection: " + MqttReasonText(m_connackCode);
        return false;
    }
    return true;
}

bool MqttTransport::revive(std::string& reason)
{
    size_t at = 0;
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        at = m_brokerAt;
    }
    const MqttBroker& broker = m_brokers[at];
    if (attempt(broker, reason)) {
        {
            std::lock_guard<std::mutex> lock(m_answerMutex);
            m_live = true;
        }
        m_liveChanged.notify_all();
        return true;
    }
    if (m_brokers.size() > 1) reason = MqttBrokerName(broker) + ": " + reason;
    std::lock_guard<std::mutex> lock(m_answerMutex);
    m_brokerAt = (at + 1) % m_brokers.size();  // one that does not answer: the next one, round the list
    return false;
}

void MqttTransport::run()
{
    Clock::time_point nextAsk = Clock::now() + kAskAgainPeriod;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_answerMutex);
            m_liveChanged.wait(lock, [this] { return m_live || m_closing; });
            if (m_closing) return;
        }
        int status = MOSQ_ERR_SUCCESS;
        while (status == MOSQ_ERR_SUCCESS && !m_closing) {
            status = mosquitto_loop(m_client, kLoopWaitMs, 1);
            if (status == MOSQ_ERR_SUCCESS && Clock::now() >= nextAsk) {
                askAgain();
                nextAsk = Clock::now() + kAskAgainPeriod;
            }
        }
        const std::string reason = lossReason(status);
        if (m_closing) return;
        lose(reason);
    }
}

std::string MqttTransport::lossReason(int status)
{
    std::string reason = MqttFailureText(status, m_tls);  // at once, for errno
    std::lock_guard<std::mutex> lock(m_answerMutex);
    // The broker's own DISCONNECT carries a reason code; the loop then finds no connection.
    if (m_disconnectCode >= 0x80) return "the broker ended the connection: " + MqttReasonText(m_disconnectCode);
    if (status == MOSQ_ERR_NO_CONN) return m_disconnectCode > 0 ? MqttErrorText(m_disconnectCode) : "the broker ended the connection";
    return Scrub(reason, m_daemon.secrets);
}

void MqttTransport::lose(const std::string& reason)
{
    bool told = false;
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_live = false;
        m_asked.clear();
        m_restoringLeft = 0;
        if (m_awaitedMid != 0 && !m_answer.received) {
            m_answer = Answer{true, kLostBeforeAnswer};
            m_answered.notify_all();
        }
        told = m_connected;
        m_connected = false;
    }
    if (told) m_events.ConnectionLost();
    m_reviver.Revive(reason);
}

void MqttTransport::restored()
{
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        if (m_connected) return;
        m_connected = true;
    }
    m_events.ConnectionRestored();
}

bool MqttTransport::CheckChannelName(const std::string& name, bool subscribing, std::string& reason) const
{
    return CheckMqttChannelName(name, subscribing, reason);
}

SubscribeOutcome MqttTransport::Subscribe(const std::string& name, ChannelFeed& feed)
{
    SubscribeOutcome outcome;
    auto subscription = std::make_unique<MqttSubscription>(*this, name, feed);
    const std::string shownName = EscapeBusText(name);
    std::lock_guard<std::mutex> lock(m_subscribeMutex);
    // The publishers' states first: their live announcements answer the probe that the new sink
    // sends, and the events' subscription is the one whose refusal fails the call.
    bool refused = false;
    const std::string statesFault = listen(subscription->PublisherStateFilter(), kPublisherStatesQos,
                                           kPublisherStatesOptions, *subscription, Use::PublisherStates, refused);
    if (!statesFault.empty() && !refused) {
        outcome.error = "cannot subscribe to '" + shownName + "' on " + m_daemon.shown + ": " + statesFault;
        return outcome;
    }
    outcome.publisherStatesRefusal = statesFault;
    const std::string eventsFault = listen(name, kEventsQos, kEventsOptions, *subscription, Use::Events, refused);
    if (!eventsFault.empty()) {
        subscription->End();
        outcome.error = refused ? "subscription to '" + shownName + "' refused by the daemon: " + eventsFault
                                : "cannot subscribe to '" + shownName + "' on " + m_daemon.shown + ": " + eventsFault;
        return outcome;
    }
    outcome.subscription = std::move(subscription);
    return outcome;
}

std::string MqttTransport::listen(const std::string& filter, int qos, int options, MqttSubscription& listener, Use use,
                                  bool& refused)
{
    refused = false;
    int identifier = 0;
    {
        std::lock_guard<std::mutex> routes(m_routesMutex);
        const auto known = m_filters.find(filter);
        if (known != m_filters.end()) {
            known->second.listeners.push_back({&listener, use});
            if (known->second.held) return "";  // the broker has it already
            // Refused for the others: the broker's answer now is this subscription's.
            identifier = known->second.identifier;
        } else {
            // Identifiers run from 1 to 268,435,455; a filter keeps its own for as long as it is in use.
            do identifier = m_lastIdentifier = m_lastIdentifier % 268435455 + 1;
            while (m_byIdentifier.count(identifier) != 0);
            Filter& entry = m_filters[filter];
            entry.identifier = identifier;
            entry.qos = qos;
            entry.options = options;
            entry.listeners.push_back({&listener, use});
            m_byIdentifier[identifier] = filter;
        }
    }
    std::string fault;
    int code = 0;
    {
        // The answer may come before the call returns: the callback waits for this mutex.
        std::unique_lock<std::mutex> lock(m_answerMutex);
        int mid = 0;
        const int status = subscribe(m_client, mid, filter, identifier, qos, options);
        if (status != MOSQ_ERR_SUCCESS) {
            fault = status == MOSQ_ERR_NO_CONN ? "the connection is down" : MqttErrorText(status);
        } else {
            m_awaitedMid = mid;
            m_answer = Answer{};
            if (!m_answered.wait_for(lock, kAnswerTimeout, [this] { return m_answer.received; }))
                fault = "the daemon did not answer within " + std::to_string(kAnswerTimeout.count()) + " ms";
            else if (m_answer.code == kLostBeforeAnswer)
                fault = "the connection ended before the daemon answered";
            else if (m_answer.code >= 0x80)
                fault = MqttReasonText(m_answer.code), refused = true;
            code = m_answer.code;
            m_awaitedMid = 0;
        }
    }
    if (!fault.empty()) {
        StopListening(filter, listener, use);
        return fault;
    }
    std::lock_guard<std::mutex> routes(m_routesMutex);
    settle(filter, code);  // taken again after a refusal: the others hear it
    return "";
}

void MqttTransport::StopListening(const std::string& filter, MqttSubscription& listener, Use use)
{
    std::lock_guard<std::mutex> routes(m_routesMutex);
    const auto it = m_filters.find(filter);
    if (it == m_filters.end()) return;
    std::erase_if(it->second.listeners,
                  [&](const Listener& each) { return each.subscription == &listener && each.use == use; });
    if (!it->second.listeners.empty()) return;
    m_byIdentifier.erase(it->second.identifier);
    m_filters.erase(it);
    // Queued under the lock, so that a new subscription to the same filter goes out after it.
    // Without a connection there is nothing to end: the next one does not subscribe to it.
    mosquitto_unsubscribe(m_client, nullptr, filter.c_str());
}

bool MqttTransport::Publish(const std::string& name, const char* eventId, const void* data, uint32_t size,
                            std::string& reason)
{
    mosquitto_property* properties = nullptr;
    if (eventId != nullptr && eventId[0] != '\0')
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, kMqttEventIdProperty, eventId);
    const int status = mosquitto_publish_v5(m_client, nullptr, name.c_str(), static_cast<int>(size), data, 0, false, properties);
    mosquitto_property_free_all(&properties);
    if (status == MOSQ_ERR_SUCCESS) return true;
    reason = status == MOSQ_ERR_NO_CONN ? "the connection is down" : MqttErrorText(status);
    return false;
}

bool MqttTransport::ListChannels(std::set<std::string>& channels, std::string& reason)
{
    MqttBroker broker;
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        broker = m_brokers[m_brokerAt];
    }
    std::vector<RetainedMessage> retained;
    if (!GatherRetainedMessages(m_daemon, m_authentication, broker, retained, reason)) return false;
    for (const RetainedMessage& message : retained) {
        const std::string_view topic = message.topic;
        if (!topic.starts_with(kMqttConventionPrefix)) {
            channels.insert(EscapeBusText(topic));
            continue;
        }
        // A live publisher's topic, from its retained "up": the level before its id.
        const size_t idAt = topic.rfind('/');
        if (topic.starts_with(kMqttPublisherStatePrefix) && message.payload == "up" && idAt > kMqttPublisherStatePrefix.size())
            channels.insert(EscapeBusText(topic.substr(kMqttPublisherStatePrefix.size(), idAt - kMqttPublisherStatePrefix.size())));
    }
    return true;
}

void MqttTransport::SendProbe(uint64_t number)
{
    mosquitto_publish_v5(m_client, nullptr, kMqttProbeTopic, 0, nullptr, 0, false, nullptr);
    // No MQTT broker tells that nobody heard a message: the answer is the live publishers' own
    // announcements, and a sink that hears none within the first wait hears "NOT CONNECTED".
    m_events.ProbeAnswered(number, false);
}

void MqttTransport::restore()
{
    bool nothingAsked = false;
    {
        std::lock_guard<std::mutex> routes(m_routesMutex);
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_asked.clear();
        m_restoringLeft = 0;
        bool failed = false;
        for (const auto& [filter, entry] : m_filters) {
            int mid = 0;
            if (subscribe(m_client, mid, filter, entry.identifier, entry.qos, entry.options) != MOSQ_ERR_SUCCESS) {
                failed = true;  // the connection has ended already: the loop finds it
                continue;
            }
            m_asked[mid] = Asked{filter, true};
            ++m_restoringLeft;
        }
        nothingAsked = m_restoringLeft == 0 && !failed;
    }
    if (nothingAsked) restored();
}

void MqttTransport::askAgain()
{
    std::lock_guard<std::mutex> routes(m_routesMutex);
    std::lock_guard<std::mutex> lock(m_answerMutex);
    for (const auto& [filter, entry] : m_filters) {
        if (entry.held) continue;
        int mid = 0;
        if (subscribe(m_client, mid, filter, entry.identifier, entry.qos, entry.options) == MOSQ_ERR_SUCCESS)
            m_asked[mid] = Asked{filter, false};
    }
}

void MqttTransport::settle(const std::string& filter, int code)
{
    const auto it = m_filters.find(filter);
    if (it == m_filters.end()) return;  // ended meanwhile
    Filter& entry = it->second;
    const bool held = code < 0x80;
    const std::string refusal = held ? std::string() : MqttReasonText(code);
    if (held == entry.held && refusal == entry.refusal) return;
    entry.held = held;
    entry.refusal = refusal;
    // The publishers' states of a refused filter go unheard; the channel's events are watched.
    for (const Listener& listener : entry.listeners)
        if (listener.use == Use::Events) listener.subscription->OnHeld(held, refusal);
}

void MqttTransport::onConnect(struct mosquitto*, void* closure, int code, int, const mqtt5__property*)
{
    MqttTransport* self = static_cast<MqttTransport*>(closure);
    {
        std::lock_guard<std::mutex> lock(self->m_answerMutex);
        if (self->m_closing) return;
        self->m_connackCode = code;
        if (code != MQTT_RC_SUCCESS) return;  // a refused connection: the attempt tells why
    }
    self->restore();
}

void MqttTransport::onDisconnect(struct mosquitto*, void* closure, int code, const mqtt5__property*)
{
    MqttTransport* self = static_cast<MqttTransport*>(closure);
    std::lock_guard<std::mutex> lock(self->m_answerMutex);
    self->m_disconnectCode = code;  // the loop's end tells the rest
}

void MqttTransport::onSubscribe(struct mosquitto*, void* closure, int mid, int count, const int* codes,
                                const mqtt5__property*)
{
    MqttTransport* self = static_cast<MqttTransport*>(closure);
    const int code = count > 0 ? codes[0] : MQTT_RC_UNSPECIFIED;
    // The filters' listeners stay while the routes are held: they hear the answer under them.
    std::lock_guard<std::mutex> routes(self->m_routesMutex);
    std::string filter;
    bool restored = false;
    {
        std::lock_guard<std::mutex> lock(self->m_answerMutex);
        if (mid == self->m_awaitedMid) {
            self->m_answer.received = true;
            self->m_answer.code = code;
            self->m_answered.notify_all();
            return;
        }
        const auto asked = self->m_asked.find(mid);
        if (asked == self->m_asked.end()) return;  // of a connection that has ended
        filter = asked->second.filter;
        restored = asked->second.restoring && --self->m_restoringLeft == 0;
        self->m_asked.erase(asked);
    }
    self->settle(filter, code);
    // After each refused filter's Held(false): no sink of one hears "Connected" in between.
    if (restored) self->restored();
}
void MqttTransport::onMessage(struct mosquitto*, void* closure, const mosquitto_message* message,
                              const mqtt5__property* properties)
{
    MqttTransport* self = static_cast<MqttTransport*>(closure);
    std::lock_guard<std::mutex> routes(self->m_routesMutex);
    uint32_t identifier = 0;
    for (const mosquitto_property* at = mosquitto_property_read_varint(properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER,
                                                                       &identifier, false);
         at != nullptr; at = mosquitto_property_read_varint(at, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &identifier, true)) {
        const auto name = self->m_byIdentifier.find(static_cast<int>(identifier));
        if (name == self->m_byIdentifier.end()) continue;  // a filter that just ended
        for (const Listener& listener : self->m_filters[name->second].listeners) {
            if (listener.use == Use::Events)
                listener.subscription->OnEvent(message, properties);
            else
                listener.subscription->OnPublisherState(message);
        }
    }
}

void MqttTransport::onLog(struct mosquitto* client, void* closure, int level, const char* line)
{
    static_cast<MqttTransport*>(closure)->m_tls.Heard(client, level, line);
}

}  // namespace veskcore
