#pragma once

#include <string>
#include <string_view>

namespace veskcore {

// Whether `name` is an MQTT topic that a subscription (a topic filter: '+' for one level, '#'
// for the rest) or a publication (a topic name) may use. On false, `reason` says what is wrong,
// in words for the user, with the name escaped. The broker closes the connection of a client
// that sends a malformed topic, so every rule is checked here first.
bool CheckMqttChannelName(std::string_view name, bool wildcardsAllowed, std::string& reason);

}  // namespace veskcore
