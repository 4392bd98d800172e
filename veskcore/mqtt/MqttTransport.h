#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/DaemonUrl.h"
#include "veskcore/Transport.h"
#include "veskcore/mqtt/Delivery.h"
#include "veskbase/mqtt/MqttClientSetup.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace veskcore {

class MqttSubscription;

// VESK on MQTT: one MQTT 5 connection to a broker through libmosquitto, whose network thread
// reads it, runs every callback and reconnects without end; the events go on to the feeds on
// a delivery thread of their own (see Delivery). The session starts clean on every
// connection, and the transport subscribes again to every topic filter in use: what the
// broker holds of a session is then never older than the connection.
//
// Each topic filter is subscribed to once, with a subscription identifier of its own, which the
// broker puts on every message that the filter matched: the message goes to the listeners of
// that filter, the event subscriptions and the publisher-state subscriptions that use it.
//
// Lock order: m_subscribeMutex, then m_routesMutex, then m_answerMutex or the delivery's own.
class MqttTransport final : public Transport {
public:
    // What a listener of a filter takes from it.
    enum class Use { Events, PublisherStates };

    // Connects to the first broker of `daemon` that accepts the connection; null, with `error`.
    static std::unique_ptr<Transport> Connect(TransportEvents& events, DaemonUrls daemon, std::string& error);

    ~MqttTransport() override;  // closes the connection

    const std::string& Daemon() const override { return m_daemon.shown; }
    bool CheckChannelName(const std::string& name, bool subscribing, std::string& reason) const override;
    SubscribeOutcome Subscribe(const std::string& name, ChannelFeed& feed) override;
    bool Publish(const std::string& name, const char* eventId, const void* data, uint32_t size,
                 std::string& reason) override;
    bool ListChannels(std::set<std::string>& channels, std::string& reason) override;
    void SendProbe(uint64_t number) override;

    // Takes `listener` off `filter`, and the broker's subscription with its last listener. Once
    // it returns, no message reaches the listener. Not on the network thread.
    void StopListening(const std::string& filter, MqttSubscription& listener, Use use);

    Delivery& EventDelivery() { return m_delivery; }

    // The name of a new subscription for the delivery.
    uint64_t NextSerial() { return m_nextSerial.fetch_add(1, std::memory_order_relaxed); }

private:
    struct Listener {
        MqttSubscription* subscription;
        Use use;
    };
    // One filter that the broker has (or is being asked for) on the present connection.
    struct Filter {
        int identifier = 0;
        int qos = 0;
        int options = 0;
        std::vector<Listener> listeners;
    };
    // The broker's answer to a SUBSCRIBE: its reason code (below 0x80 the QoS granted).
    struct Answer {
        bool received = false;
        int code = 0;
    };

    MqttTransport(TransportEvents& events, DaemonUrls daemon);

    bool connect(std::string& error);

    // Adds `listener` to `filter`, subscribing to it first when it is new, and waits for the
    // broker's answer: "" when the broker took it, else why not (`refused`: the broker said no).
    // Under m_subscribeMutex.
    std::string listen(const std::string& filter, int qos, int options, MqttSubscription& listener, Use use,
                       bool& refused);

    // Libmosquitto's callbacks, on its network thread.
    static void onConnect(struct mosquitto* client, void* closure, int code, int flags, const mqtt5__property* properties);
    static void onDisconnect(struct mosquitto* client, void* closure, int code, const mqtt5__property* properties);
    static void onSubscribe(struct mosquitto* client, void* closure, int mid, int count, const int* codes,
                            const mqtt5__property* properties);
    static void onMessage(struct mosquitto* client, void* closure, const mosquitto_message* message,
                          const mqtt5__property* properties);

    // Subscribes again to every filter on a new connection; ConnectionRestored once the broker
    // took them all. On the network thread.
    void restore();

    TransportEvents& m_events;
    const DaemonUrls m_daemon;
    Authentication m_authentication;
    MqttBroker m_broker;  // the one connected to; the library reconnects to it
    struct mosquitto* m_client = nullptr;
    bool m_looping = false;  // the network thread runs
    Delivery m_delivery;     // stopped once the network thread is
    std::atomic<uint64_t> m_nextSerial{1};

    std::mutex m_subscribeMutex;  // one SUBSCRIBE checked at a time

    // Held while a message is delivered, so that StopListening returns once none is underway.
    std::mutex m_routesMutex;
    std::map<std::string, Filter> m_filters;  // guarded by m_routesMutex
    std::map<int, std::string> m_byIdentifier;  // guarded by m_routesMutex
    int m_lastIdentifier = 0;                 // guarded by m_routesMutex

    std::mutex m_answerMutex;
    std::condition_variable m_answered;
    int m_connackCode = -1;    // guarded by m_answerMutex; the first connection's CONNACK, -1 until it came
    bool m_connected = false;  // guarded by m_answerMutex
    bool m_closing = false;    // guarded by m_answerMutex
    int m_awaitedMid = 0;      // guarded by m_answerMutex; the SUBSCRIBE that listen waits for
    Answer m_answer;           // guarded by m_answerMutex
    std::set<int> m_restoring;  // guarded by m_answerMutex; the SUBSCRIBEs of restore not answered yet
};

}  // namespace veskcore
