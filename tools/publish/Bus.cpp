/*
 * Holds the two decisions that depend on the kind of bus: one switch checks a channel name by the
 * rules of its bus and then against the prefix of the presence convention, the other opens the
 * connection through the matching backend.
 */
#include "tools/publish/Bus.h"

#include "system/Output.h"
#include "tools/publish/mqtt/MqttBus.h"
#include "tools/publish/nats/NatsBus.h"
#include "tools/publish/redis/RedisBus.h"
#include "veskbase/nats/NatsChannelName.h"
#include "veskbase/Convention.h"
#include "veskbase/Escape.h"
#include "veskbase/mqtt/MqttChannelName.h"
#include "veskbase/mqtt/MqttConvention.h"
#include "veskbase/redis/RedisChannelName.h"

namespace {

// True means that the name may be used, so a caller can return it as its own verdict. The name is
// escaped in the message because it may hold unprintable bytes.
bool refuseConventionChannel(const std::string& name, std::string_view conventionPrefix)
{
    if (!name.starts_with(conventionPrefix)) return true;
    kovSetLastError("'%s' is not a channel to publish to: %s channels belong to the presence convention",
                    veskcore::EscapeBusText(name).c_str(), std::string(conventionPrefix).c_str());
    return false;
}

}  // namespace

bool CheckChannelToPublish(veskcore::Bus bus, const std::string& name)
{
    std::string reason;
    switch (bus) {
    case veskcore::Bus::Nats:
        // A break means that the name broke the rules of its bus, with the words in `reason`, and
        // leads to the shared error after the switch.
        if (!veskcore::CheckNatsChannelName(name, false, reason)) break;
        return refuseConventionChannel(name, veskcore::kConventionPrefix);
    case veskcore::Bus::Mqtt:
        if (!veskcore::CheckMqttChannelName(name, false, reason)) break;
        return refuseConventionChannel(name, veskcore::kMqttConventionPrefix);
    case veskcore::Bus::Redis:
        if (!veskcore::CheckRedisChannelName(name, false, reason)) break;
        return refuseConventionChannel(name, veskcore::kConventionPrefix);
    }
    kovSetLastError("%s", reason.c_str());
    return false;
}

std::unique_ptr<Bus> ConnectBus(const veskcore::DaemonUrls& daemon, const StopRequest& stop)
{
    switch (daemon.bus) {
    case veskcore::Bus::Nats:
        return NatsBus::Connect(daemon);
    case veskcore::Bus::Mqtt:
        return MqttBus::Connect(daemon, stop);
    case veskcore::Bus::Redis:
        return RedisBus::Connect(daemon);
    }
    return nullptr;
}
