#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/publish/StopRequest.h"
#include "veskbase/DaemonUrl.h"
#include "veskbase/mqtt/MqttClientSetup.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

// One MQTT 5 connection of vesk-publish through libmosquitto, read and written by a network
// thread of ours, which reconnects without end after any loss, to the brokers of the list in
// turn. Everything it publishes goes at QoS 1, so that
// it knows what the broker took: a window of unanswered publications bounds what waits in
// memory, and the broker's refusal of one (its reason code in the PUBACK) fails the next call.
// What is published while the connection is down waits for the next one, within the window.
class MqttClient {
public:
    // The message that the broker publishes for the client when it goes without closing.
    struct Will {
        std::string topic;  // an empty retained message
    };

    // Connects to the first broker of `daemon` that accepts, with the settings of the
    // environment as the bus client reads them; null, with the last error set, when none does.
    // Publish gives up waiting for room in the window once `stop`, if any, is raised.
    static std::unique_ptr<MqttClient> Connect(const veskcore::DaemonUrls& daemon, const Will* will,
                                               const StopRequest* stop);
    ~MqttClient();  // disconnects: the will goes only after CloseWithWill
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Publishes at QoS 1, once fewer than the window wait for their answer; `properties`, user
    // properties only (the others are not sent), stay
    // the caller's. False, with `reason`, when it cannot or the broker refused one before.
    // Not on the network thread while the window may be full.
    bool Publish(const std::string& topic, const void* data, int size, bool retain, const mqtt5__property* properties,
                 std::string& reason);

    // Waits until the broker answered every publication; false, with `reason`, when it refused one
    // or did not answer within `timeout`.
    bool WaitForAnswers(std::chrono::milliseconds timeout, std::string& reason);

    // Subscribes to `filter` at QoS 0 and hands each message to `onMessage` on the network
    // thread; false, with `reason`, when the broker refused or did not answer.
    bool Subscribe(const std::string& filter, std::function<void()> onMessage, std::string& reason);

    // The largest packet that the broker takes.
    uint32_t MaximumPacketSize() const { return m_maximumPacketSize; }

    // Ends the connection so that the broker publishes the will, as it would for a crash.
    void CloseWithWill();

private:
    // A publication made while the connection was down, or behind one such.
    struct Held {
        std::string topic;
        std::string payload;
        bool retain;
        mqtt5__property* properties;  // owned
    };

    MqttClient(const veskcore::DaemonUrls& daemon, const StopRequest* stop);

    bool connect(const Will* will);

    // The network thread: runs the loop, and connects again whenever a connection ended.
    void run();

    // Sends `held` now, or holds it for the next connection. Under m_mutex.
    int send(Held& held);

    // Sends what is held, in its order, once nothing sent before it is unanswered. Under m_mutex.
    void sendHeld();

    static void onConnect(struct mosquitto*, void* closure, int code, int flags, const mqtt5__property* properties);
    static void onDisconnect(struct mosquitto*, void* closure, int code, const mqtt5__property* properties);
    static void onPublish(struct mosquitto*, void* closure, int mid, int code, const mqtt5__property* properties);
    static void onSubscribe(struct mosquitto*, void* closure, int mid, int count, const int* codes,
                            const mqtt5__property* properties);
    static void onMessage(struct mosquitto*, void* closure, const mosquitto_message* message,
                          const mqtt5__property* properties);
    static void onLog(struct mosquitto* client, void* closure, int level, const char* line);

    const veskcore::DaemonUrls& m_daemon;
    const StopRequest* const m_stop;  // null: Publish waits for the broker without end
    struct mosquitto* m_client = nullptr;
    std::vector<veskcore::MqttBroker> m_brokers;  // of the list, in its order
    size_t m_brokerAt = 0;                        // in m_brokers: the one connected to; the network thread's
    std::thread m_network;
    std::atomic<bool> m_closed{false};  // no new connection once set
    uint32_t m_maximumPacketSize = 268435455;  // MQTT's own limit, unless the broker names a lower one
    std::function<void()> m_onMessage;  // set before the subscription
    veskcore::MqttTlsErrors m_tls;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_connackCode = -1;    // guarded by m_mutex; the first connection's
    bool m_connected = false;  // guarded by m_mutex
    std::deque<Held> m_held;   // guarded by m_mutex; in the order published
    long m_unanswered = 0;     // guarded by m_mutex
    std::string m_refusal;     // guarded by m_mutex; the broker's first refusal of a publication
    int m_subscribeMid = 0;    // guarded by m_mutex
    int m_subscribeCode = -1;  // guarded by m_mutex
};
