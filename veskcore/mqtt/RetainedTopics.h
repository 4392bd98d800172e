#pragma once

#include <string>
#include <vector>

#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/DaemonUrl.h"
#include "veskbase/mqtt/MqttClientSetup.h"

namespace veskcore {

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// The messages that `broker` retains, on every topic that "#" covers (not the broker's own,
// under "$"): gathered on a connection of their own, so that the subscription to "#" meets
// none of the watcher's. MQTT has no request that lists the subscriptions of a broker; its
// retained messages are what it holds of its topics. False, with `reason`, when the broker
// cannot be asked.
bool GatherRetainedMessages(const DaemonUrls& daemon, const Authentication& authentication, const MqttBroker& broker,
                            std::vector<RetainedMessage>& messages, std::string& reason);

}  // namespace veskcore
