#include "tools/publish/mqtt/MqttBus.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <climits>

#include "system/Output.h"
#include "veskbase/Escape.h"
#include "veskbase/mqtt/MqttConvention.h"

namespace {

constexpr std::chrono::milliseconds kFinalFlushTimeout{10000};

// The user properties that the publisher sets itself, in place of attributes of the same names.
bool IsNumberingProperty(const std::string& name)
{
    return name == veskcore::kMqttEventIdProperty || name == veskcore::kMqttPublisherProperty ||
           name == veskcore::kMqttSequenceProperty;
}

// One channel's events: the attributes as user properties, then the id, the publisher and the
// event's number (on this channel's events counted from 1), made anew for each.
class MqttChannelEvents final : public ChannelEvents {
public:
    MqttChannelEvents(MqttClient& client, const Settings& settings, const std::string& channel,
                      const std::string& publisher)
        : m_client(client), m_settings(settings), m_channel(channel), m_idPrefix(IdPrefix(settings, channel)),
          m_payload(EventPayload(settings)), m_publisher(publisher)
    {
    }

    bool Publish(long long number) override
    {
        m_id.assign(m_idPrefix).append(std::to_string(number));
        mosquitto_property* properties = nullptr;
        for (const auto& [name, value] : m_settings.attributes) {
            if (!IsNumberingProperty(name))
                mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
        }
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, veskcore::kMqttEventIdProperty, m_id.c_str());
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, veskcore::kMqttPublisherProperty,
                                           m_publisher.c_str());
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, veskcore::kMqttSequenceProperty,
                                           std::to_string(number).c_str());
        std::string reason;
        const bool published = m_client.Publish(m_channel, m_payload.data(), static_cast<int>(m_payload.size()), false,
                                                properties, reason);
        mosquitto_property_free_all(&properties);
        if (!published) kovSetLastError("%s", reason.c_str());
        return published;
    }

    const std::string& LastId() const override { return m_id; }

private:
    MqttClient& m_client;
    const Settings& m_settings;
    const std::string m_channel;
    const std::string m_idPrefix;
    const std::string m_payload;
    const std::string m_publisher;
    std::string m_id;
};

// The bytes of a PUBLISH packet beyond its payload: its fixed header (at most 5), the topic
// with its length, the packet id, and the properties with their length (at most 4), each user
// property a byte, then name and value with their lengths.
unsigned long long packetOverhead(const Settings& settings, const std::string& channel, const std::string& id,
                                  const std::string& publisher, const std::string& number)
{
    const auto property = [](const std::string& name, const std::string& value) { return 1 + 2 + name.size() + 2 + value.size(); };
    unsigned long long bytes = 5 + 2 + channel.size() + 2 + 4 + property(veskcore::kMqttEventIdProperty, id) +
                               property(veskcore::kMqttPublisherProperty, publisher) +
                               property(veskcore::kMqttSequenceProperty, number);
    for (const auto& [name, value] : settings.attributes) {
        if (!IsNumberingProperty(name)) bytes += property(name, value);
    }
    return bytes;
}

}  // namespace

std::unique_ptr<Bus> MqttBus::Connect(const veskcore::DaemonUrls& daemon, const StopRequest& stop)
{
    std::unique_ptr<MqttBus> bus(new MqttBus(daemon, nullptr));
    bus->m_events = MqttClient::Connect(bus->m_daemon, nullptr, &stop);
    if (!bus->m_events) return nullptr;
    return bus;
}

MqttBus::MqttBus(const veskcore::DaemonUrls& daemon, std::unique_ptr<MqttClient> events)
    : m_daemon(daemon), m_events(std::move(events))
{
}

// The largest event is the one with the longest id: that of the last number, on the channel
// with the longest prefix (see NatsBus::CheckEventSize).
bool MqttBus::CheckEventSize(const Settings& settings)
{
    const std::string lastNumber = std::to_string(settings.count < 0 ? LLONG_MAX : std::max(settings.count, 1LL));
    unsigned long long overhead = 0;
    for (const std::string& channel : settings.channels)
        overhead = std::max(overhead, packetOverhead(settings, channel, IdPrefix(settings, channel) + lastNumber, m_publisher, lastNumber));
    const unsigned long long payload = EventPayload(settings).size();
    const unsigned long long limit = m_events->MaximumPacketSize();
    if (payload + overhead <= limit) return true;
    const std::string what = settings.size >= 0 ? "--size=" + std::to_string(settings.size) : "an event";
    kovSetLastError("%s with its properties (%llu bytes) is more than the daemon accepts in one message (%llu bytes)",
                    what.c_str(), payload + overhead, limit);
    return false;
}

std::unique_ptr<ChannelEvents> MqttBus::Events(const Settings& settings, const std::string& channel)
{
    return std::make_unique<MqttChannelEvents>(*m_events, settings, channel, m_publisher);
}

PublisherPresence& MqttBus::Presence(const std::string& id, const std::vector<std::string>& channels)
{
    m_publisher = id;
    m_presence = std::make_unique<MqttPresence>(m_daemon, id, channels);
    return *m_presence;
}

bool MqttBus::Flush()
{
    std::string reason;
    if (m_events->WaitForAnswers(kFinalFlushTimeout, reason)) return true;
    kovSetLastError("cannot flush the events to the daemon: %s", reason.c_str());
    return false;
}
