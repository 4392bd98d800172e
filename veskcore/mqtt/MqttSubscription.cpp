#include "veskcore/mqtt/MqttSubscription.h"

#include <mosquitto.h>

#include <string_view>

#include "veskcore/Budget.h"
#include "veskbase/mqtt/MqttConvention.h"
#include "veskcore/mqtt/MqttEvent.h"
#include "veskcore/mqtt/MqttTransport.h"

namespace veskcore {

MqttSubscription::MqttSubscription(MqttTransport& transport, std::string filter, ChannelFeed& feed)
    : m_transport(transport),
      m_serial(transport.NextSerial()),
      m_filter(std::move(filter)),
      m_publisherStateFilter(MqttPublisherStateFilter(m_filter)),
      m_feed(feed),
      m_hidesConventionTraffic(!m_filter.starts_with(kMqttConventionPrefix))
{
    m_transport.EventDelivery().Enter(m_serial, m_feed);
}

MqttSubscription::~MqttSubscription()
{
    End();
}

void MqttSubscription::End()
{
    if (m_ended) return;
    m_ended = true;
    m_transport.StopListening(m_filter, *this, MqttTransport::Use::Events);
    m_transport.StopListening(m_publisherStateFilter, *this, MqttTransport::Use::PublisherStates);
    m_transport.EventDelivery().Leave(m_serial);
}

void MqttSubscription::OnEvent(const mosquitto_message* message, const mqtt5__property* properties)
{
    // A wildcard such as "#" also matches the presence convention's traffic.
    const std::string_view topic = message->topic;
    if (m_hidesConventionTraffic && topic.starts_with(kMqttConventionPrefix)) return;
    ++m_eventCount;
    // libmosquitto queues nothing before this call, and the events that wait for the delivery
    // are charged to the budget already: no queue of the library's to count beside them.
    const uint64_t leastSize = static_cast<uint64_t>(message->payloadlen) + topic.size();
    Event* event = Budget::Events().Fits(leastSize, 0) ? MakeMqttEvent(message, properties, m_eventCount) : nullptr;
    if (event == nullptr) {
        m_transport.EventDelivery().PostLoss(m_serial);
        return;
    }
    m_transport.EventDelivery().Post(m_serial, event);
}

void MqttSubscription::OnPublisherState(const mosquitto_message* message)
{
    const std::string_view topic = message->topic;
    const size_t idAt = topic.rfind('/');
    if (!topic.starts_with(kMqttPublisherStatePrefix) || idAt <= kMqttPublisherStatePrefix.size()) return;
    const std::string_view channel = topic.substr(kMqttPublisherStatePrefix.size(), idAt - kMqttPublisherStatePrefix.size());
    const std::string_view publisher = topic.substr(idAt + 1);
    // An empty message clears the retained "up": the publisher closed, or its will told of its end.
    const std::string_view state = message->payloadlen == 0 ? std::string_view("down")
                                   : std::string_view(static_cast<const char*>(message->payload),
                                                      static_cast<size_t>(message->payloadlen));
    m_feed.Announced(channel, publisher, state);
}

}  // namespace veskcore
