#include "tools/publish/Bus.h"

#include "system/Output.h"
#include "tools/publish/mqtt/MqttBus.h"
#include "tools/publish/nats/NatsBus.h"
#include "tools/publish/redis/RedisBus.h"
#include "veskcore/ChannelName.h"
#include "veskcore/Convention.h"
#include "veskcore/Escape.h"
#include "veskcore/mqtt/MqttChannelName.h"
#include "veskcore/mqtt/MqttConvention.h"
#include "veskcore/redis/RedisChannelName.h"

namespace {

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
        if (!veskcore::CheckChannelName(name, false, reason)) break;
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
