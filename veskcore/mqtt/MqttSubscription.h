#pragma once

#include <cstdint>
#include <string>

#include "veskcore/Transport.h"

struct mosquitto_message;
struct mqtt5__property;

namespace veskcore {

class MqttTransport;

// One subscription to a topic filter F on MQTT: F for its events, and the filter of the
// publishers' states of every topic that F covers (see MqttConvention.h). The transport hands
// it what the broker sends for either, on its network thread, one message at a time; it makes
// the events there and posts them to the transport's delivery, which hands them to the feed.
class MqttSubscription final : public TransportSubscription {
public:
    MqttSubscription(MqttTransport& transport, std::string filter, ChannelFeed& feed);
    ~MqttSubscription() override;  // ends

    const std::string& Filter() const { return m_filter; }
    const std::string& PublisherStateFilter() const { return m_publisherStateFilter; }

    // On the network thread.
    void OnEvent(const mosquitto_message* message, const mqtt5__property* properties);
    void OnPublisherState(const mosquitto_message* message);
    // Whether the broker holds the filter of the events; see ChannelFeed::Held.
    void OnHeld(bool held, const std::string& refusal) { m_feed.Held(held, refusal); }

    void End() override;
    // libmosquitto hands every message on as it reads it: it drops none.
    uint64_t Dropped() override { return 0; }

private:
    MqttTransport& m_transport;
    const uint64_t m_serial;  // its name for the delivery
    const std::string m_filter;
    const std::string m_publisherStateFilter;
    ChannelFeed& m_feed;
    const bool m_hidesConventionTraffic;  // the filter itself does not start with "_VESK/"
    bool m_ended = false;
    uint64_t m_eventCount = 0;  // only OnEvent touches it
};

}  // namespace veskcore
