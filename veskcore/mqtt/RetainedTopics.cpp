/*
 * Gathers what a broker retains in one blocking call, over a short-lived client that is destroyed
 * before the call returns. The caller's thread drives the library's loop itself, so the callbacks
 * run inside that loop and share a Gathering with it without a lock. The CONNACK triggers two
 * subscriptions to "#", and the answer to the second ends the wait. Failures end up as text in
 * `reason`, which also decides the result.
 */
#include "veskcore/mqtt/RetainedTopics.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>

namespace veskcore {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kGatherTimeout{5000};
constexpr int kKeepAliveSeconds = 10;
constexpr int kLoopWaitMs = 50;

// The steps of the gathering, each on the answer to the one before. The broker sends a new
// subscription's retained messages before it answers the next SUBSCRIBE on the same
// connection: the answer to the same filter again, without its retained messages, ends them.
struct Gathering {
    // Stays -1 until the CONNACK comes; 0 means accepted, and a positive code ends the gathering.
    int connackCode = -1;
    int firstMid = 0;
    int fenceMid = 0;
    int firstCode = -1;
    bool fenced = false;
    std::vector<RetainedMessage>* messages = nullptr;
};

void onConnect(struct mosquitto*, void* closure, int code, int, const mosquitto_property*)
{
    static_cast<Gathering*>(closure)->connackCode = code;
}

void onSubscribe(struct mosquitto*, void* closure, int mid, int count, const int* codes, const mosquitto_property*)
{
    Gathering* gathering = static_cast<Gathering*>(closure);
    // An answer without codes counts as a refusal: MQTT_RC_UNSPECIFIED is 0x80, the lowest value
    // that stops the loop.
    if (mid == gathering->firstMid) gathering->firstCode = count > 0 ? codes[0] : MQTT_RC_UNSPECIFIED;
    if (mid == gathering->fenceMid) gathering->fenced = true;
}

void onMessage(struct mosquitto*, void* closure, const mosquitto_message* message, const mosquitto_property*)
{
    Gathering* gathering = static_cast<Gathering*>(closure);
    // Messages published while the gathering runs arrive without the retain flag and are left out.
    if (!message->retain || gathering->fenced) return;
    // Copied by length, since a payload may hold zero bytes and the library frees the message
    // after the callback.
    gathering->messages->push_back({message->topic, std::string(static_cast<const char*>(message->payload),
                                                                static_cast<size_t>(message->payloadlen))});
}

}  // namespace

// `reason` must be empty on entry, or even a complete gathering returns false. Messages are
// appended to `messages`, and those that came before a failure or the timeout stay there.
bool GatherRetainedMessages(const DaemonUrls& daemon, const Authentication& authentication, const MqttBroker& broker,
                            std::vector<RetainedMessage>& messages, std::string& reason)
{
    Gathering gathering;
    gathering.messages = &messages;
    struct mosquitto* client = NewMqttClient(daemon, authentication, &gathering, reason);
    if (client == nullptr) return false;
    mosquitto_connect_v5_callback_set(client, &onConnect);
    mosquitto_subscribe_v5_callback_set(client, &onSubscribe);
    mosquitto_message_v5_callback_set(client, &onMessage);

    int status = mosquitto_connect_bind_v5(client, broker.host.c_str(), broker.port, kKeepAliveSeconds, nullptr, nullptr);
    // Counted from after the blocking connect call, whose own duration is therefore not part of
    // the 5000 ms.
    const Clock::time_point deadline = Clock::now() + kGatherTimeout;
    bool subscribed = false;
    while (status == MOSQ_ERR_SUCCESS && !gathering.fenced && gathering.firstCode < 0x80 && Clock::now() < deadline) {
        status = mosquitto_loop(client, kLoopWaitMs, 1);
        if (gathering.connackCode > 0) break;
        // `subscribed` keeps later passes, which still see code 0, from subscribing again.
        if (gathering.connackCode == 0 && !subscribed && status == MOSQ_ERR_SUCCESS) {
            subscribed = true;
            status = mosquitto_subscribe_v5(client, &gathering.firstMid, "#", 0, MQTT_SUB_OPT_SEND_RETAIN_ALWAYS, nullptr);
            if (status == MOSQ_ERR_SUCCESS)
                status = mosquitto_subscribe_v5(client, &gathering.fenceMid, "#", 0, MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
        }
    }
    if (status != MOSQ_ERR_SUCCESS)
        reason = Scrub(MqttErrorText(status), daemon.secrets);
    else if (gathering.connackCode > 0)
        reason = "the broker refused the connection: " + MqttReasonText(gathering.connackCode);
    else if (gathering.firstCode >= 0x80)
        reason = "the broker refused the subscription to '#': " + MqttReasonText(gathering.firstCode);
    else if (!gathering.fenced)
        reason = "the broker did not hand over its retained messages within " + std::to_string(kGatherTimeout.count()) + " ms";
    if (status == MOSQ_ERR_SUCCESS) mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return reason.empty();
}

}  // namespace veskcore
