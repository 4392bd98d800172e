#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/publish/Bus.h"
#include "tools/publish/redis/RedisLink.h"
#include "tools/publish/redis/RedisPresence.h"

// vesk-publish on Redis, written on hiredis directly: its events go out on one connection,
// pipelined when the rate is unlimited; its presence has connections of its own.
class RedisBus final : public Bus {
public:
    static std::unique_ptr<Bus> Connect(const veskcore::DaemonUrls& daemon);

    bool CheckEventSize(const Settings& settings) override;
    std::unique_ptr<ChannelEvents> Events(const Settings& settings, const std::string& channel) override;
    PublisherPresence& Presence(const std::string& id, const std::vector<std::string>& channels) override;
    bool Flush() override;
    unsigned long long Dropped() const override { return m_events->Dropped(); }

private:
    RedisBus(const veskcore::DaemonUrls& daemon, std::unique_ptr<RedisLink> events);

    const veskcore::DaemonUrls m_daemon;
    std::unique_ptr<RedisLink> m_events;
    std::unique_ptr<RedisPresence> m_presence;
};
