#include "veskcore/mqtt/MqttEvent.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "veskbase/mqtt/MqttConvention.h"

namespace veskcore {

namespace {

// A text that libmosquitto allocated for the caller.
struct LibraryText {
    char* text = nullptr;
    ~LibraryText() { free(text); }
    std::string_view View() const { return text != nullptr ? text : ""; }
};

}  // namespace

Event* MakeMqttEvent(const mosquitto_message* message, const mqtt5__property* properties, uint64_t sequence)
{
    // The user properties in the order received; the library allocates a copy of each text.
    std::vector<std::pair<LibraryText, LibraryText>> userProperties;
    size_t count = 0;
    for (const mosquitto_property* at = properties;; ++count) {
        at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, nullptr, nullptr, count > 0);
        if (at == nullptr) break;
    }
    userProperties.resize(count);
    const mosquitto_property* at = properties;
    for (size_t n = 0; n < count; ++n) {
        at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &userProperties[n].first.text,
                                                 &userProperties[n].second.text, n > 0);
        if (at == nullptr) return nullptr;  // out of memory
    }
    LibraryText responseTopic;
    mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic.text, false);

    // Only the network thread makes events: its one list of attributes keeps its room from
    // event to event.
    thread_local std::vector<std::pair<std::string_view, std::string_view>> attributes;
    attributes.clear();
    EventContent content;
    content.attributes.swap(attributes);
    content.channel = message->topic;
    content.reply = responseTopic.View();
    content.sequence = sequence;
    content.data = std::string_view(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    content.attributes.emplace_back("qos", message->qos == 0 ? "0" : message->qos == 1 ? "1" : "2");
    content.attributes.emplace_back("retain", message->retain ? "1" : "0");
    for (const auto& [name, value] : userProperties) content.attributes.emplace_back(name.View(), value.View());
    // Sorted by name in byte order, "qos" and "retain" already; the bus's own two before a user
    // property of the same name.
    if (!userProperties.empty())
        std::stable_sort(content.attributes.begin(), content.attributes.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t n = 0; n < content.attributes.size() && content.idAttribute < 0; ++n)
        if (content.attributes[n].first == kMqttEventIdProperty) content.idAttribute = static_cast<int>(n);
    Event* const event = Event::Create(content, 0);
    attributes.swap(content.attributes);
    return event;
}

}  // namespace veskcore
