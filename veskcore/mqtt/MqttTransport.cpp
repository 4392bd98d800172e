#include "veskcore/mqtt/MqttTransport.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <new>

#include "veskbase/Escape.h"
#include "veskbase/mqtt/MqttChannelName.h"
#include "veskbase/mqtt/MqttConvention.h"
#include "veskcore/mqtt/MqttSubscription.h"
#include "veskcore/mqtt/RetainedTopics.h"

namespace veskcore {

namespace {

constexpr std::chrono::milliseconds kAnswerTimeout{2000};
// The broker takes the client for gone after one and a half of these without a packet.
constexpr int kKeepAliveSeconds = 10;
// libmosquitto waits whole seconds between its attempts to reconnect.
constexpr unsigned kReconnectDelaySeconds = 1;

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
    if (m_client != nullptr) {
        mosquitto_disconnect(m_client);
        if (m_looping) mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    m_delivery.Stop();
}

bool MqttTransport::connect(std::string& error)
{
    std::vector<MqttBroker> brokers;
    if (!ReadAuthentication(m_authentication, error) || !ReadMqttBrokers(m_daemon, brokers, error)) return false;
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
    mosquitto_reconnect_delay_set(m_client, kReconnectDelaySeconds, kReconnectDelaySeconds, false);

    int status = MOSQ_ERR_NO_CONN;
    for (const MqttBroker& broker : brokers) {
        status = mosquitto_connect_bind_v5(m_client, broker.host.c_str(), broker.port, kKeepAliveSeconds, nullptr, nullptr);
        if (status == MOSQ_ERR_SUCCESS) {
            m_broker = broker;
            break;
        }
    }
    if (status != MOSQ_ERR_SUCCESS) {
        error = "cannot connect to " + m_daemon.shown + ": " + Scrub(MqttErrorText(status), m_daemon.secrets);
        return false;
    }
    status = mosquitto_loop_start(m_client);
    if (status != MOSQ_ERR_SUCCESS) {
        error = "cannot start the thread of the connection to " + m_daemon.shown + ": " + MqttErrorText(status);
        return false;
    }
    m_looping = true;
    std::unique_lock<std::mutex> lock(m_answerMutex);
    if (!m_answered.wait_for(lock, kAnswerTimeout, [this] { return m_connackCode >= 0; })) {
        error = "cannot connect to " + m_daemon.shown + ": the broker did not accept the connection within " +
                std::to_string(kAnswerTimeout.count()) + " ms";
        return false;
    }
    if (m_connackCode != MQTT_RC_SUCCESS) {
        error = "cannot connect to " + m_daemon.shown + ": the broker refused the connection: " + MqttReasonText(m_connackCode);
        return false;
    }
    return true;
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
        if (known != m_filters.end()) {  // the broker has it already
            known->second.listeners.push_back({&listener, use});
            return "";
        }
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
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_varint(&properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, static_cast<uint32_t>(identifier));
    std::string fault;
    {
        // The answer may come before the call returns: the callback waits for this mutex.
        std::unique_lock<std::mutex> lock(m_answerMutex);
        int mid = 0;
        const int status = mosquitto_subscribe_v5(m_client, &mid, filter.c_str(), qos, options, properties);
        if (status != MOSQ_ERR_SUCCESS) {
            fault = status == MOSQ_ERR_NO_CONN ? "the connection is down" : MqttErrorText(status);
        } else {
            m_awaitedMid = mid;
            m_answer = Answer{};
            if (!m_answered.wait_for(lock, kAnswerTimeout, [this] { return m_answer.received; }))
                fault = "the daemon did not answer within " + std::to_string(kAnswerTimeout.count()) + " ms";
            else if (m_answer.code >= 0x80)
                fault = MqttReasonText(m_answer.code), refused = true;
            m_awaitedMid = 0;
        }
    }
    mosquitto_property_free_all(&properties);
    if (!fault.empty()) StopListening(filter, listener, use);
    return fault;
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
    std::vector<RetainedMessage> retained;
    if (!GatherRetainedMessages(m_daemon, m_authentication, m_broker, retained, reason)) return false;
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
    std::lock_guard<std::mutex> routes(m_routesMutex);
    std::lock_guard<std::mutex> lock(m_answerMutex);
    m_restoring.clear();
    for (const auto& [filter, entry] : m_filters) {
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_varint(&properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, static_cast<uint32_t>(entry.identifier));
        int mid = 0;
        if (mosquitto_subscribe_v5(m_client, &mid, filter.c_str(), entry.qos, entry.options, properties) == MOSQ_ERR_SUCCESS)
            m_restoring.insert(mid);
        mosquitto_property_free_all(&properties);
    }
    if (m_restoring.empty()) m_events.ConnectionRestored();
}

void MqttTransport::onConnect(struct mosquitto*, void* closure, int code, int, const mqtt5__property*)
{
    MqttTransport* self = static_cast<MqttTransport*>(closure);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(self->m_answerMutex);
        if (self->m_closing) return;
        first = self->m_connackCode < 0;
        if (first) {
            self->m_connackCode = code;
            self->m_answered.notify_all();
        }
        if (code != MQTT_RC_SUCCESS) return;  // a refused reconnection: the library tries again
        self->m_connected = true;
    }
    if (!first) self->restore();
}

void MqttTransport::onDisconnect(struct mosquitto*, void* closure, int, const mqtt5__property*)
{
    MqttTransport* self = static_cast<MqttTransport*>(closure);
    {
        std::lock_guard<std::mutex> lock(self->m_answerMutex);
        if (self->m_closing || !self->m_connected) return;
        self->m_connected = false;
        self->m_restoring.clear();
    }
    self->m_events.ConnectionLost();
}

void MqttTransport::onSubscribe(struct mosquitto*, void* closure, int mid, int count, const int* codes,
                                const mqtt5__property*)
{
    MqttTransport* self = static_cast<MqttTransport*>(closure);
    bool restored = false;
    {
        std::lock_guard<std::mutex> lock(self->m_answerMutex);
        if (self->m_restoring.erase(mid) != 0) {
            restored = self->m_restoring.empty();
        } else if (mid == self->m_awaitedMid) {
            self->m_answer.received = true;
            self->m_answer.code = count > 0 ? codes[0] : MQTT_RC_UNSPECIFIED;
            self->m_answered.notify_all();
        }
    }
    // A filter that the broker no longer allows stays unheard; the connection is back all the same.
    if (restored) self->m_events.ConnectionRestored();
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

}  // namespace veskcore
