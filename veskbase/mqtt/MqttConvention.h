#pragma once

#include <string>
#include <string_view>

// The VESK presence convention in MQTT's terms. A publisher with id P of topic T publishes a
// retained "up" on kMqttPublisherStatePrefix + T + "/" + P when it starts, every second and
// when a probe arrives on kMqttProbeTopic, and connects with a last will that clears it (an
// empty retained message), as it clears it itself when it closes: the broker announces a
// publisher that went away without closing once its keep-alive runs out.
namespace veskcore {

inline constexpr std::string_view kMqttConventionPrefix = "_VESK/";
inline constexpr std::string_view kMqttPublisherStatePrefix = "_VESK/PUBSTATE/";
inline constexpr const char* kMqttProbeTopic = "_VESK/PROBE";

// The MQTT 5 user property that carries a VESK event's id.
inline constexpr const char* kMqttEventIdProperty = "Vesk-Event-Id";

// The MQTT 5 user properties of the numbering convention (see veskbase/Convention.h).
inline constexpr const char* kMqttPublisherProperty = "Vesk-Publisher";
inline constexpr const char* kMqttSequenceProperty = "Vesk-Sequence";

// The topic on which the publisher `publisher` of `topic` announces itself.
inline std::string MqttPublisherStateTopic(std::string_view topic, std::string_view publisher)
{
    return std::string(kMqttPublisherStatePrefix) + std::string(topic) + "/" + std::string(publisher);
}

// The filter that hears the publishers of every topic that `filter` covers: their last level is
// the publisher's id, which a trailing "#" covers already.
inline std::string MqttPublisherStateFilter(std::string_view filter)
{
    return std::string(kMqttPublisherStatePrefix) + std::string(filter) + (filter.ends_with("#") ? "" : "/+");
}

}  // namespace veskcore
