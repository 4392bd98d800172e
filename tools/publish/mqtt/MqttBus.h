#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/publish/Bus.h"
#include "tools/publish/mqtt/MqttClient.h"
#include "tools/publish/mqtt/MqttPresence.h"

// vesk-publish on MQTT, written on libmosquitto directly, so that it checks the bus client from
// outside. The events go at QoS 1 on a connection of their own, each with its id in the user
// property Vesk-Event-Id and the attributes as user properties.
class MqttBus final : public Bus {
public:
    static std::unique_ptr<Bus> Connect(const veskcore::DaemonUrls& daemon, const StopRequest& stop);

    bool CheckEventSize(const Settings& settings) override;
    std::unique_ptr<ChannelEvents> Events(const Settings& settings, const std::string& channel) override;
    PublisherPresence& Presence(const std::string& id, const std::vector<std::string>& channels) override;
    bool Flush() override;
    unsigned long long Dropped() const override { return 0; }  // held for the next connection

private:
    std::string m_publisher;  // the id given to Presence, which the events carry
    MqttBus(const veskcore::DaemonUrls& daemon, std::unique_ptr<MqttClient> events);

    const veskcore::DaemonUrls m_daemon;
    std::unique_ptr<MqttClient> m_events;
    std::unique_ptr<MqttPresence> m_presence;
};
