/*
 * Chooses the transport behind the seam: a maker that was set takes precedence, otherwise the bus
 * read into DaemonUrls selects NATS, Redis or MQTT.
 */
#include "veskcore/Transport.h"

#include "veskbase/DaemonUrl.h"
#include "veskcore/mqtt/MqttTransport.h"
#include "veskcore/nats/NatsTransport.h"
#include "veskcore/redis/RedisTransport.h"

namespace veskcore {

namespace {

TransportMaker& makerForTesting()
{
    // Local, so that it is constructed before its first use, and empty until a maker is set.
    static TransportMaker maker;
    return maker;
}

}  // namespace

void SetTransportMakerForTesting(TransportMaker maker)
{
    makerForTesting() = std::move(maker);
}

std::unique_ptr<Transport> ConnectTransport(TransportEvents& events, std::string& error)
{
    // An empty maker tests false, and only then are the daemon's settings read.
    if (makerForTesting()) return makerForTesting()(events, error);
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
