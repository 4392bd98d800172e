#pragma once

#include <cstdint>

#include "veskcore/Event.h"

struct mosquitto_message;
struct mqtt5__property;

namespace veskcore {

// An event with the texts of `message` and its MQTT 5 `properties`, which stay the caller's:
// its topic, its response topic as the reply, its QoS, retain flag and user properties as the
// attributes, and its id from the user property Vesk-Event-Id, else `sequence`. Null as
// Event::Create gives it, or when memory runs out.
Event* MakeMqttEvent(const mosquitto_message* message, const mqtt5__property* properties, uint64_t sequence);

}  // namespace veskcore
