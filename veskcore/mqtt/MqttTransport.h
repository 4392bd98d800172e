#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/DaemonUrl.h"
#include "veskcore/Reviver.h"
#include "veskcore/Transport.h"
#include "veskcore/mqtt/Delivery.h"
#include "veskbase/mqtt/MqttClientSetup.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace veskcore {

class MqttSubscription;

// VESK on MQTT: one MQTT 5 connection to a broker through libmosquitto, read by a network
// thread of ours that runs every callback; the events go on to the feeds on a delivery thread
// of their own (see Delivery). The session starts clean on every connection, and the transport
// subscribes again to every topic filter in use: what the broker holds of a session is then
// never older than the connection.
//
// The library's own reconnection is not used: its loop gives up for good when the broker ends
// the connection itself (a DISCONNECT, as after an administrative action), after a TLS or
// protocol error, and it knows one broker only. Whenever a connection ends, a Reviver tries the
// brokers of the daemon's URLs in turn, the one just lost first, and says so on standard error;
// its attempt runs the loop until the CONNACK, then hands the connection back to the network
// thread.
//
// A filter that the broker refused at a reconnection, or when it was asked again, is not held:
// its event subscriptions hear Held(false, reason) and it is asked for again at every
// reconnection and every kAskAgainPeriod, until the broker takes it.
//
// Each topic filter is subscribed to once, with a subscription identifier of its own, which the
// broker puts on every message that the filter matched: the message goes to the listeners of
// that filter, the event subscriptions and the publisher-state subscriptions that use it.
//
// Lock order: m_subscribeMutex, then m_routesMutex, then m_answerMutex or the delivery's own;
// the library's locks after ours.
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
    // One filter in use, which the broker has (or is being asked for) on the present connection.
    struct Filter {
        int identifier = 0;
        int qos = 0;
        int options = 0;
        std::vector<Listener> listeners;
        bool held = true;     // false while the broker refuses it
        std::string refusal;  // the broker's reason, while it refuses it
    };
    // The broker's answer to a SUBSCRIBE: its reason code (below 0x80 the QoS granted).
    struct Answer {
        bool received = false;
        int code = 0;  // kLostBeforeAnswer when the connection ended first
    };
    // A SUBSCRIBE of the transport's own, not of a Subscribe call.
    struct Asked {
        std::string filter;
        bool restoring = false;  // one of the reconnection's: ConnectionRestored once all are answered
    };

    MqttTransport(TransportEvents& events, DaemonUrls daemon);

    bool connect(std::string& error);

    // One connection to `broker`, until its CONNACK: false, with `reason`, when it failed or the
    // broker refused it. On the thread that runs the loop while there is no connection.
    bool attempt(const MqttBroker& broker, std::string& reason);

    // The Reviver's attempt: the next broker in turn, starting with the one just lost.
    bool revive(std::string& reason);

    // The network thread: runs the loop while there is a connection; asks again for the filters
    // that the broker refused; hands each end of a connection to the Reviver.
    void run();

    // Takes note of the end of the connection for `reason`: the sinks hear of it once.
    void lose(const std::string& reason);

    // Why the connection ended, from the loop's `status` and the broker's DISCONNECT, if any.
    std::string lossReason(int status);

    // The broker's answer `code` to a SUBSCRIBE of `filter` that it had refused or may refuse
    // now: the event subscriptions hear whether it holds it, when that changed. Under
    // m_routesMutex.
    void settle(const std::string& filter, int code);

    // Subscribes again to the filters that the broker refused. On the network thread.
    void askAgain();

    // The sinks hear that the connection is back, unless they heard it already.
    void restored();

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
    static void onLog(struct mosquitto* client, void* closure, int level, const char* line);

    // Subscribes again to every filter on a new connection; ConnectionRestored once the broker
    // answered them all, after Held(false) for those it refused. On the thread of the loop.
    void restore();

    TransportEvents& m_events;
    const DaemonUrls m_daemon;
    Authentication m_authentication;
    std::vector<MqttBroker> m_brokers;  // of the daemon's URLs, in their order
    struct mosquitto* m_client = nullptr;
    MqttTlsErrors m_tls;
    std::thread m_network;
    Reviver m_reviver;     // stopped before the network thread
    Delivery m_delivery;   // stopped once the network thread is
    std::atomic<bool> m_closing{false};
    std::atomic<uint64_t> m_nextSerial{1};

    std::mutex m_subscribeMutex;  // one SUBSCRIBE checked at a time

    // Held while a message is delivered, so that StopListening returns once none is underway.
    std::mutex m_routesMutex;
    std::map<std::string, Filter> m_filters;  // guarded by m_routesMutex
    std::map<int, std::string> m_byIdentifier;  // guarded by m_routesMutex
    int m_lastIdentifier = 0;                 // guarded by m_routesMutex

    std::mutex m_answerMutex;
    std::condition_variable m_answered;
    std::condition_variable m_liveChanged;
    size_t m_brokerAt = 0;      // guarded by m_answerMutex; in m_brokers, the one connected to or tried next
    bool m_live = false;        // guarded by m_answerMutex; a connection is up, and the network thread runs its loop
    bool m_connected = true;    // guarded by m_answerMutex; what the sinks last heard of the connection
    int m_connackCode = -1;     // guarded by m_answerMutex; of the present attempt, -1 until it came
    int m_disconnectCode = -1;  // guarded by m_answerMutex; the library's, when the connection ended
    int m_awaitedMid = 0;       // guarded by m_answerMutex; the SUBSCRIBE that listen waits for
    Answer m_answer;            // guarded by m_answerMutex
    std::map<int, Asked> m_asked;  // guarded by m_answerMutex; by message id, until answered
    size_t m_restoringLeft = 0;    // guarded by m_answerMutex; of the reconnection's SUBSCRIBEs
};

}  // namespace veskcore
