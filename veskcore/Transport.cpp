#include "veskcore/Transport.h"

#include "veskcore/DaemonUrl.h"
#include "veskcore/mqtt/MqttTransport.h"
#include "veskcore/nats/NatsTransport.h"

namespace veskcore {

std::unique_ptr<Transport> ConnectTransport(TransportEvents& events, std::string& error)
{
    DaemonUrls daemon;
    if (!ReadDaemonUrls(daemon, error)) return nullptr;
    switch (daemon.bus) {
    case Bus::Nats:
        return NatsTransport::Connect(events, std::move(daemon), error);
    case Bus::Redis:
        error = "cannot connect to " + daemon.shown + ": this bus client speaks NATS only so far";
        return nullptr;
    case Bus::Mqtt:
        return MqttTransport::Connect(events, std::move(daemon), error);
    }
    return nullptr;
}

}  // namespace veskcore
