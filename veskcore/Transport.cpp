#include "veskcore/Transport.h"

#include "veskbase/DaemonUrl.h"
#include "veskcore/mqtt/MqttTransport.h"
#include "veskcore/nats/NatsTransport.h"
#include "veskcore/redis/RedisTransport.h"

namespace veskcore {

std::unique_ptr<Transport> ConnectTransport(TransportEvents& events, std::string& error)
{
    DaemonUrls daemon;
    if (!ReadDaemonUrls(daemon, error)) return nullptr;
    switch (daemon.bus) {
    case Bus::Nats:
        return NatsTransport::Connect(events, std::move(daemon), error);
    case Bus::Redis:
        return RedisTransport::Connect(events, std::move(daemon), error);
    case Bus::Mqtt:
        return MqttTransport::Connect(events, std::move(daemon), error);
    }
    return nullptr;
}

}  // namespace veskcore
