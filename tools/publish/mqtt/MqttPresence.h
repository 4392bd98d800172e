#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/publish/Bus.h"
#include "tools/publish/mqtt/MqttClient.h"

// The publisher's side of the presence convention on MQTT (see veskbase/mqtt/MqttConvention.h).
// A connection has one will, and each channel's state topic needs its own: so each channel has
// a connection of its own, whose will clears its retained "up". The first also hears the probes.
// At the end each connection goes with its will, which says "down" as a crash would.
class MqttPresence final : public PublisherPresence {
public:
    MqttPresence(const veskcore::DaemonUrls& daemon, std::string id, const std::vector<std::string>& channels);
    MqttPresence(const MqttPresence&) = delete;
    MqttPresence& operator=(const MqttPresence&) = delete;

    bool Start() override;
    void Announce() override;
    void Close() override;

private:
    // Called with m_mutex held, which keeps every "up" ahead of the end.
    void publishUp();

    const veskcore::DaemonUrls& m_daemon;
    const std::string m_id;
    std::vector<std::string> m_stateTopics;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<MqttClient>> m_clients;  // guarded by m_mutex, added to by Start only; one per state topic
    bool m_present = false;                              // guarded by m_mutex: from the first "up" until Close
};
