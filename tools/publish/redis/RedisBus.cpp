#include "tools/publish/redis/RedisBus.h"

#include "system/Output.h"
#include "veskbase/redis/RedisSettings.h"

namespace {

// Replies read at once when the rate is unlimited: a round trip per event would set the pace.
constexpr int kUnlimitedBatch = 1024;
// The most that Redis takes in one argument by default (proto-max-bulk-len).
constexpr unsigned long long kLargestPayload = 512ULL << 20;

// One channel's events: the payload alone, for a Redis message carries nothing else. The id is
// counted, for the messages, and the watcher numbers the events as it receives them.
class RedisChannelEvents final : public ChannelEvents {
public:
    RedisChannelEvents(RedisLink& link, std::string channel, std::string idPrefix, std::string payload, int batch)
        : m_link(link), m_channel(std::move(channel)), m_idPrefix(std::move(idPrefix)), m_payload(std::move(payload)), m_batch(batch)
    {
    }

    bool Publish(long long number) override
    {
        m_id.assign(m_idPrefix).append(std::to_string(number));
        return m_link.Publish(m_channel, m_payload, m_batch);
    }

    const std::string& LastId() const override { return m_id; }

private:
    RedisLink& m_link;
    const std::string m_channel;
    const std::string m_idPrefix;
    const std::string m_payload;
    const int m_batch;
    std::string m_id;
};

}  // namespace

std::unique_ptr<Bus> RedisBus::Connect(const veskcore::DaemonUrls& daemon)
{
    std::string reason;
    if (!veskcore::CheckRedisSettings(reason)) {
        kovSetLastError("%s", reason.c_str());
        return nullptr;
    }
    std::unique_ptr<RedisLink> events = RedisLink::Open(daemon);
    if (!events) return nullptr;
    return std::unique_ptr<Bus>(new RedisBus(daemon, std::move(events)));
}

RedisBus::RedisBus(const veskcore::DaemonUrls& daemon, std::unique_ptr<RedisLink> events)
    : m_daemon(daemon), m_events(std::move(events))
{
}

// Also what no Redis message can carry at all, before the presence says "up": attributes.
bool RedisBus::CheckEventSize(const Settings& settings)
{
    if (!settings.attributes.empty()) {
        kovSetLastError("a Redis message carries its payload only, and no attribute (--attr)");
        return false;
    }
    const unsigned long long payload = EventPayload(settings).size();
    if (payload <= kLargestPayload) return true;
    kovSetLastError("--size=%lld is more than Redis accepts in one message (%llu bytes)", settings.size, kLargestPayload);
    return false;
}

std::unique_ptr<ChannelEvents> RedisBus::Events(const Settings& settings, const std::string& channel)
{
    return std::make_unique<RedisChannelEvents>(*m_events, channel, IdPrefix(settings, channel), EventPayload(settings),
                                                settings.rate > 0 ? 1 : kUnlimitedBatch);
}

PublisherPresence& RedisBus::Presence(const std::string& id, const std::vector<std::string>& channels)
{
    m_presence = std::make_unique<RedisPresence>(m_daemon, id, channels);
    return *m_presence;
}

bool RedisBus::Flush()
{
    return m_events->Drain();
}
