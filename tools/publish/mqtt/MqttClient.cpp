#include "tools/publish/mqtt/MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>

#include "system/Output.h"
#include "veskbase/StartThread.h"
#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/mqtt/MqttClientSetup.h"

namespace {

constexpr std::chrono::milliseconds kAnswerTimeout{2000};
// The broker publishes the will of a publisher that went silent after one and a half of these;
// libmosquitto takes no less than 5 s.
constexpr int kKeepAliveSeconds = 5;
constexpr std::chrono::seconds kReconnectDelay{1};
// How long one turn of the network thread's loop waits for the socket at most.
constexpr int kLoopWaitMs = 200;
// How long the last DISCONNECT may take to go out before the network thread ends all the same.
constexpr std::chrono::milliseconds kClosingTime{2000};
// Publications that may wait for the broker's answer at once: enough to keep a loopback
// connection busy, few enough that a stalled broker holds little in memory.
constexpr long kWindow = 1000;
constexpr std::chrono::milliseconds kStopCheckInterval{100};

}  // namespace

std::unique_ptr<MqttClient> MqttClient::Connect(const veskcore::DaemonUrls& daemon, const Will* will,
                                                const StopRequest* stop)
{
    std::unique_ptr<MqttClient> client(new MqttClient(daemon, stop));
    if (!client->connect(will)) return nullptr;
    return client;
}

MqttClient::MqttClient(const veskcore::DaemonUrls& daemon, const StopRequest* stop) : m_daemon(daemon), m_stop(stop) {}

MqttClient::~MqttClient()
{
    if (m_client != nullptr) {
        if (!m_closed) mosquitto_disconnect(m_client);
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        if (m_network.joinable()) m_network.join();
        mosquitto_destroy(m_client);
    }
    for (Held& held : m_held) mosquitto_property_free_all(&held.properties);
}

bool MqttClient::connect(const Will* will)
{
    veskcore::Authentication authentication;
    std::vector<veskcore::MqttBroker> brokers;
    std::string reason;
    if (veskcore::ReadAuthentication(authentication, reason) && veskcore::ReadMqttBrokers(m_daemon, brokers, reason))
        m_client = veskcore::NewMqttClient(m_daemon, authentication, this, reason);
    if (m_client == nullptr) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    mosquitto_connect_v5_callback_set(m_client, &MqttClient::onConnect);
    mosquitto_disconnect_v5_callback_set(m_client, &MqttClient::onDisconnect);
    mosquitto_publish_v5_callback_set(m_client, &MqttClient::onPublish);
    mosquitto_subscribe_v5_callback_set(m_client, &MqttClient::onSubscribe);
    mosquitto_message_v5_callback_set(m_client, &MqttClient::onMessage);
    mosquitto_log_callback_set(m_client, &MqttClient::onLog);
    if (will != nullptr) {
        const int status = mosquitto_will_set_v5(m_client, will->topic.c_str(), 0, nullptr, 1, true, nullptr);
        if (status != MOSQ_ERR_SUCCESS) {
            kovSetLastError("cannot prepare the connection to %s: %s", m_daemon.shown.c_str(),
                            veskcore::MqttErrorText(status).c_str());
            return false;
        }
    }
    // The first connection is opened here, so that its failure is known with its reason; the
    // network thread runs the loop afterwards. The packets of other threads wait for the loop.
    mosquitto_threaded_set(m_client, true);
    const auto answered = [this] {
        std::lock_guard lock(m_mutex);
        return m_connackCode >= 0;
    };
    std::string reasons;
    bool opened = false;
    for (const veskcore::MqttBroker& broker : brokers) {
        opened = veskcore::OpenMqttConnection(m_client, broker, kKeepAliveSeconds, kAnswerTimeout, answered, m_tls, reason);
        if (opened) break;
        ++m_brokerAt;
        if (brokers.size() > 1) reason = veskcore::MqttBrokerName(broker) + ": " + reason;
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    if (!opened) {
        kovSetLastError("cannot connect to %s: %s", m_daemon.shown.c_str(), veskcore::Scrub(reasons, m_daemon.secrets).c_str());
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_connackCode != MQTT_RC_SUCCESS) {
            kovSetLastError("cannot connect to %s: the broker refused the connection: %s", m_daemon.shown.c_str(),
                            veskcore::MqttReasonText(m_connackCode).c_str());
            return false;
        }
    }
    m_brokers = std::move(brokers);
    if (!veskcore::StartThread(m_network, &MqttClient::run, this)) {
        kovSetLastError("cannot start the thread of the connection to %s", m_daemon.shown.c_str());
        return false;
    }
    return true;
}

void MqttClient::run()
{
    // libmosquitto's own loop gives up for good after the broker's DISCONNECT (an administrative
    // action) or a TLS error, and knows one broker: this one connects again after any end, to
    // the brokers of the list in turn, for as long as the client is not closed.
    using Clock = std::chrono::steady_clock;
    bool answered = true;        // the present connection's CONNACK came
    Clock::time_point openedAt;  // of the present connection, while it waits for the CONNACK
    Clock::time_point closingSince{};
    for (;;) {
        const int status = mosquitto_loop(m_client, kLoopWaitMs, 1);
        if (m_closed) {
            // The DISCONNECT goes out first, unless the broker does not take it.
            const auto now = Clock::now();
            if (closingSince == Clock::time_point{}) closingSince = now;
            if (status != MOSQ_ERR_SUCCESS || now - closingSince >= kClosingTime) return;
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_connected) answered = true;
        }
        if (status == MOSQ_ERR_SUCCESS) {
            // A broker that does not answer: the next turn finds no connection.
            if (!answered && Clock::now() - openedAt >= kAnswerTimeout) mosquitto_disconnect(m_client);
            continue;
        }
        std::unique_lock lock(m_mutex);
        m_connected = false;
        if (m_changed.wait_for(lock, kReconnectDelay, [this] { return m_closed.load(); })) continue;
        lock.unlock();
        // A broker that did not let the connection come as far as its CONNACK: the next one.
        if (!answered) m_brokerAt = (m_brokerAt + 1) % m_brokers.size();
        const veskcore::MqttBroker& broker = m_brokers[m_brokerAt];
        answered = false;
        openedAt = Clock::now();
        // Not the blocking connect, which would hold the thread past a stop; a failure is found
        // by the next turn, which finds no connection.
        mosquitto_connect_bind_async(m_client, broker.host.c_str(), broker.port, kKeepAliveSeconds, nullptr);
    }
}

namespace {

// The user properties of `from`, copied one by one: libmosquitto's mosquitto_property_copy_all
// makes a list that goes out with the first of them only.
int copyUserProperties(mosquitto_property** to, const mosquitto_property* from)
{
    bool skipFirst = false;
    for (const mosquitto_property* at = from;; skipFirst = true) {
        char* name = nullptr;
        char* value = nullptr;
        at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, skipFirst);
        if (at == nullptr) return MOSQ_ERR_SUCCESS;
        const int status = mosquitto_property_add_string_pair(to, MQTT_PROP_USER_PROPERTY, name, value);
        free(name);
        free(value);
        if (status != MOSQ_ERR_SUCCESS) return status;
    }
}

}  // namespace

bool MqttClient::Publish(const std::string& topic, const void* data, int size, bool retain,
                         const mqtt5__property* properties, std::string& reason)
{
    std::unique_lock lock(m_mutex);
    // While the broker is out of reach the window stays full: a stop must still end the wait.
    while (!m_changed.wait_for(lock, kStopCheckInterval, [this] { return m_unanswered < kWindow || !m_refusal.empty(); })) {
        if (m_stop != nullptr && m_stop->IsRaised()) {
            reason = "stopped while the broker had not taken the " + std::to_string(kWindow) + " events before it";
            return false;
        }
    }
    if (!m_refusal.empty()) {
        reason = m_refusal;
        return false;
    }
    Held held{topic, std::string(static_cast<const char*>(data), static_cast<size_t>(size)), retain, nullptr};
    int status = copyUserProperties(&held.properties, properties);
    if (status == MOSQ_ERR_SUCCESS) status = send(held);
    if (status == MOSQ_ERR_SUCCESS) return true;
    mosquitto_property_free_all(&held.properties);
    reason = veskcore::MqttErrorText(status);
    return false;
}

int MqttClient::send(Held& held)
{
    ++m_unanswered;  // its answer may come before the call returns, but waits for m_mutex
    // Behind what is held already, so that the broker takes everything in the order published.
    const int status = m_connected && m_held.empty() ? mosquitto_publish_v5(m_client, nullptr, held.topic.c_str(), static_cast<int>(held.payload.size()),
                                                          held.payload.data(), 1, held.retain, held.properties)
                                   : MOSQ_ERR_NO_CONN;
    if (status == MOSQ_ERR_NO_CONN) {
        m_held.push_back(std::move(held));
        return MOSQ_ERR_SUCCESS;
    }
    --m_unanswered;
    if (status != MOSQ_ERR_SUCCESS) return status;
    ++m_unanswered;
    mosquitto_property_free_all(&held.properties);
    return MOSQ_ERR_SUCCESS;
}

bool MqttClient::WaitForAnswers(std::chrono::milliseconds timeout, std::string& reason)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [this] { return m_unanswered == 0 || !m_refusal.empty(); })) {
        reason = "the broker did not acknowledge " + std::to_string(m_unanswered) + " publications within " +
                 std::to_string(timeout.count()) + " ms";
        return false;
    }
    reason = m_refusal;
    return reason.empty();
}

bool MqttClient::Subscribe(const std::string& filter, std::function<void()> onMessage, std::string& reason)
{
    m_onMessage = std::move(onMessage);
    std::unique_lock lock(m_mutex);  // the answer waits for it
    const int status = mosquitto_subscribe_v5(m_client, &m_subscribeMid, filter.c_str(), 0, 0, nullptr);
    if (status != MOSQ_ERR_SUCCESS) {
        reason = veskcore::MqttErrorText(status);
        return false;
    }
    if (!m_changed.wait_for(lock, kAnswerTimeout, [this] { return m_subscribeCode >= 0; }))
        reason = "the broker did not answer within " + std::to_string(kAnswerTimeout.count()) + " ms";
    else if (m_subscribeCode >= 0x80)
        reason = "refused by the daemon: " + veskcore::MqttReasonText(m_subscribeCode);
    return reason.empty();
}

void MqttClient::CloseWithWill()
{
    mosquitto_disconnect_v5(m_client, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

void MqttClient::onConnect(struct mosquitto*, void* closure, int code, int, const mqtt5__property* properties)
{
    MqttClient* self = static_cast<MqttClient*>(closure);
    std::lock_guard lock(self->m_mutex);
    if (self->m_connackCode < 0) {
        uint32_t limit = 0;
        if (mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &limit, false) != nullptr)
            self->m_maximumPacketSize = limit;
        self->m_connackCode = code;
    }
    self->m_connected = code == MQTT_RC_SUCCESS;
    self->sendHeld();
    self->m_changed.notify_all();
}

void MqttClient::sendHeld()
{
    // The library sends its own unanswered publications again only after this connection's
    // callback, and what that callback publishes goes out at once: the held ones wait until
    // the library's are answered, which came before them.
    if (!m_connected || m_unanswered > static_cast<long>(m_held.size())) return;
    // What fails now is lost with the connection, and the final wait for the answers tells.
    std::deque<Held> held;
    held.swap(m_held);
    m_unanswered -= static_cast<long>(held.size());
    for (Held& each : held) {
        if (send(each) != MOSQ_ERR_SUCCESS) mosquitto_property_free_all(&each.properties);
    }
}

void MqttClient::onDisconnect(struct mosquitto*, void* closure, int, const mqtt5__property*)
{
    MqttClient* self = static_cast<MqttClient*>(closure);
    std::lock_guard lock(self->m_mutex);
    self->m_connected = false;
}

void MqttClient::onPublish(struct mosquitto*, void* closure, int, int code, const mqtt5__property*)
{
    MqttClient* self = static_cast<MqttClient*>(closure);
    std::lock_guard lock(self->m_mutex);
    --self->m_unanswered;
    if (code >= 0x80 && self->m_refusal.empty()) self->m_refusal = "refused by the daemon: " + veskcore::MqttReasonText(code);
    if (!self->m_held.empty()) self->sendHeld();
    self->m_changed.notify_all();
}

void MqttClient::onSubscribe(struct mosquitto*, void* closure, int mid, int count, const int* codes, const mqtt5__property*)
{
    MqttClient* self = static_cast<MqttClient*>(closure);
    std::lock_guard lock(self->m_mutex);
    if (mid != self->m_subscribeMid) return;
    self->m_subscribeCode = count > 0 ? codes[0] : MQTT_RC_UNSPECIFIED;
    self->m_changed.notify_all();
}

void MqttClient::onMessage(struct mosquitto*, void* closure, const mosquitto_message*, const mqtt5__property*)
{
    MqttClient* self = static_cast<MqttClient*>(closure);
    if (self->m_onMessage) self->m_onMessage();
}

void MqttClient::onLog(struct mosquitto* client, void* closure, int level, const char* line)
{
    static_cast<MqttClient*>(closure)->m_tls.Heard(client, level, line);
}
