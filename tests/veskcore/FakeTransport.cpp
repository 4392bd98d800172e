#include "FakeTransport.h"

#include <gtest/gtest.h>

namespace {

class FakeSubscription final : public veskcore::TransportSubscription {
public:
    FakeSubscription(FakeDaemon& daemon, veskcore::ChannelFeed& feed) : m_daemon(daemon), m_feed(feed) {}
    ~FakeSubscription() override { End(); }

    void End() override
    {
        if (m_ended) return;
        m_ended = true;
        m_daemon.Ended(m_feed);
    }
    uint64_t Dropped() override { return 0; }

private:
    FakeDaemon& m_daemon;
    veskcore::ChannelFeed& m_feed;
    bool m_ended = false;
};

class FakeTransport final : public veskcore::Transport {
public:
    explicit FakeTransport(FakeDaemon& daemon) : m_daemon(daemon) {}

    const std::string& Daemon() const override { return m_name; }
    bool CheckChannelName(const std::string& name, bool, std::string& reason) const override
    {
        if (!name.empty()) return true;
        reason = "the name is empty";
        return false;
    }
    veskcore::SubscribeOutcome Subscribe(const std::string& name, veskcore::ChannelFeed& feed) override
    {
        veskcore::SubscribeOutcome outcome;
        const std::string refusal = m_daemon.RefusalOf(name);
        if (!refusal.empty()) {
            outcome.error = "subscription to '" + name + "' refused by the daemon: " + refusal;
            return outcome;
        }
        m_daemon.Subscribed(name, feed);
        if (m_daemon.Unconfirmed(name)) feed.Held(false, "");
        outcome.subscription = std::make_unique<FakeSubscription>(m_daemon, feed);
        return outcome;
    }
    bool Publish(const std::string&, const char*, const void*, uint32_t, std::string& reason) override
    {
        reason = "the fake daemon takes no publications";
        return false;
    }
    bool ListChannels(std::set<std::string>&, std::string& reason) override
    {
        reason = "the fake daemon lists nothing";
        return false;
    }
    void SendProbe(uint64_t number) override { m_daemon.Probed(number); }

private:
    FakeDaemon& m_daemon;
    const std::string m_name = "fake://daemon";
};

}  // namespace

FakeDaemon::FakeDaemon()
{
    veskcore::SetTransportMakerForTesting([this](veskcore::TransportEvents& events, std::string&) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events = &events;
        }
        return std::make_unique<FakeTransport>(*this);
    });
}

FakeDaemon::~FakeDaemon()
{
    veskcore::SetTransportMakerForTesting({});
}

void FakeDaemon::Refuse(const std::string& channel, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusals[channel] = reason;
}

void FakeDaemon::LeaveUnconfirmed(const std::string& channel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unconfirmed.insert(channel);
}

bool FakeDaemon::Unconfirmed(const std::string& channel) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unconfirmed.contains(channel);
}

veskcore::ChannelFeed& FakeDaemon::Feed(const std::string& channel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_feeds.find(channel);
    if (it == m_feeds.end()) {
        ADD_FAILURE() << "no subscription to '" << channel << "'";
        std::abort();
    }
    return *it->second;
}

veskcore::TransportEvents& FakeDaemon::Events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events == nullptr) {
        ADD_FAILURE() << "nobody connected to the fake daemon";
        std::abort();
    }
    return *m_events;
}

std::vector<uint64_t> FakeDaemon::Probes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_probes;
}

size_t FakeDaemon::Subscriptions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_feeds.size();
}

void FakeDaemon::Subscribed(const std::string& channel, veskcore::ChannelFeed& feed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feeds.emplace(channel, &feed);
}

void FakeDaemon::Ended(veskcore::ChannelFeed& feed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_feeds, [&](const auto& each) { return each.second == &feed; });
}

void FakeDaemon::Probed(uint64_t number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_probes.push_back(number);
}

std::string FakeDaemon::RefusalOf(const std::string& channel) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_refusals.find(channel);
    return it != m_refusals.end() ? it->second : "";
}
