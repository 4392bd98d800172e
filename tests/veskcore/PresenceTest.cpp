#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BusClient.h"
#include "ConventionPublisher.h"
#include "RecordingSink.h"
#include "SinkFixture.h"
#include "tests/support/NatsServer.h"

namespace {

using States = std::vector<bool>;

// Channels "<prefix>.0" ... subscribed back to back, each with `sink` under the cookie of its
// number; removed again when the object goes.
class ManySubscriptions {
public:
    ManySubscriptions(IVESKConnector* connector, const std::string& prefix, uint32 count, RecordingSink& sink)
    {
        for (uint32 i = 0; i < count; ++i) {
            draSmartPointer<IVESKSubscription> subscription;
            const std::string channel = prefix + "." + std::to_string(i);
            if (!connector->Subscribe(channel.c_str(), 1, &subscription)) {
                ADD_FAILURE() << channel << ": " << LastError();
                return;
            }
            m_handles.push_back(subscription->AddSink(i, &sink));
            m_subscriptions.push_back(subscription);
        }
    }
    ~ManySubscriptions()
    {
        for (size_t i = 0; i < m_subscriptions.size(); ++i) m_subscriptions[i]->RemoveSink(m_handles[i]);
    }

private:
    std::vector<draSmartPointer<IVESKSubscription>> m_subscriptions;
    std::vector<uint32> m_handles;
};

// A subscription hears its publishers' states through a subscription to its channel's of its
// own, or, once the connector holds more subscriptions than it gives one of their own, through
// the one that the rest share: every case runs both ways.
enum class Route { Own, Shared };
void PrintTo(Route route, std::ostream* out) { *out << (route == Route::Own ? "own" : "shared"); }

// A watcher's subscription with a recording sink, removed at the end of the test; on the shared
// route behind a crowd of others.
class PresenceTest : public SinkFixture, public testing::WithParamInterface<Route> {
protected:
    void SetUp() override
    {
        SinkFixture::SetUp();
        if (GetParam() == Route::Shared)
            m_crowd = std::make_unique<ManySubscriptions>(m_connector.operator->(), "crowd", 20, m_crowdSink);
    }
    void TearDown() override
    {
        SinkFixture::TearDown();
        m_crowd.reset();
    }

    void watch(const char* channel) { SubscribeSink(channel, 3); }

    // Waits until the sink has heard `count` publisher states and returns them all.
    States statesAfter(size_t count, double seconds = 10)
    {
        EXPECT_TRUE(m_sink.WaitForPublisherStates(count, seconds)) << "heard " << m_sink.PublisherStates().size();
        return m_sink.PublisherStates();
    }

    // Gives the client time to report a change it should not report.
    void settle() { m_sink.WaitForPublisherStates(1000, 1.5); }

    RecordingSink m_crowdSink;
    std::unique_ptr<ManySubscriptions> m_crowd;
};

INSTANTIATE_TEST_SUITE_P(Routes, PresenceTest, testing::Values(Route::Own, Route::Shared),
                         [](const testing::TestParamInfo<Route>& info) { return info.param == Route::Own ? "Own" : "Shared"; });

}  // namespace

TEST_P(PresenceTest, WithoutAnyPublisherTheSinkHearsNotConnected)
{
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{false});
}

TEST_P(PresenceTest, ALivePublisherIsHeardAsConnected)
{
    ConventionPublisher publisher(m_server.Url(), "orders", "pub-1");
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{true});
    for (const SinkRecord& record : m_sink.Records()) EXPECT_EQ(record.cookie, 3u);
}

TEST_P(PresenceTest, APublisherThatStartsLaterIsHeard)
{
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{false});
    ConventionPublisher publisher(m_server.Url(), "orders", "pub-1");
    EXPECT_EQ(statesAfter(2), (States{false, true}));
}

TEST_P(PresenceTest, ACleanStopIsHeardAsNotConnected)
{
    ConventionPublisher publisher(m_server.Url(), "orders", "pub-1");
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{true});
    publisher.Leave();
    EXPECT_EQ(statesAfter(2), (States{true, false}));
}

TEST_P(PresenceTest, APublisherThatFallsSilentExpires)
{
    ConventionPublisher publisher(m_server.Url(), "orders", "pub-1");
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{true});
    publisher.Vanish();
    EXPECT_EQ(statesAfter(2), (States{true, false}));
}

TEST_P(PresenceTest, AWildcardHearsThePublishersOfTheChannelsItCovers)
{
    ConventionPublisher publisher(m_server.Url(), "orders.new", "pub-1");
    watch("orders.*");
    EXPECT_EQ(statesAfter(1), States{true});
}

TEST_P(PresenceTest, APublisherOfAnotherChannelDoesNotCount)
{
    ConventionPublisher publisher(m_server.Url(), "quotes", "pub-1");
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{false});
    settle();
    EXPECT_EQ(m_sink.PublisherStates(), States{false});
}

TEST_P(PresenceTest, ReportsOnlyChangesWhilePublishersComeAndGo)
{
    ConventionPublisher first(m_server.Url(), "orders", "pub-1");
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{true});
    {
        ConventionPublisher second(m_server.Url(), "orders", "pub-2");
        settle();  // announcements of both, every second
        second.Leave();
        settle();
    }
    EXPECT_EQ(m_sink.PublisherStates(), States{true});
    first.Leave();
    EXPECT_EQ(statesAfter(2), (States{true, false}));
}

// Announcements that change nothing are taken at once, the rest in turn: an "up" that comes
// while its publisher's "down" still waits its turn must not be taken for a mere refresh.
TEST_P(PresenceTest, APublisherThatLeavesAndComesBackAtOnceIsThereAfterwards)
{
    ConventionPublisher publisher(m_server.Url(), "orders", "pub-1");
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{true});
    for (int round = 0; round < 5; ++round) {
        publisher.Flicker(20);
        // Once the states settle (100 ms without one), the last says the publisher is there.
        size_t heard = 0;
        do {
            heard = m_sink.PublisherStates().size();
        } while (m_sink.WaitForPublisherStates(heard + 1, 0.1));
        EXPECT_TRUE(m_sink.PublisherStates().back()) << "round " << round << ", after " << heard << " states";
    }
}

TEST_P(PresenceTest, EverySubscriptionOfOneChannelHearsItsPublisher)
{
    ConventionPublisher publisher(m_server.Url(), "orders", "pub-1");
    watch("orders");
    RecordingSink other;
    draSmartPointer<IVESKSubscription> again;
    ASSERT_TRUE(m_connector->Subscribe("orders", 1, &again)) << LastError();
    const uint32 handle = again->AddSink(4, &other);
    EXPECT_EQ(statesAfter(1), States{true});
    EXPECT_TRUE(other.WaitForPublisherStates(1));
    publisher.Leave();
    EXPECT_EQ(statesAfter(2), (States{true, false}));
    EXPECT_TRUE(other.WaitForPublisherStates(2));
    EXPECT_EQ(other.PublisherStates(), (States{true, false}));
    again->RemoveSink(handle);
}

TEST_P(PresenceTest, EverySinkHearsTheStateOnceWhenItIsAdded)
{
    ConventionPublisher publisher(m_server.Url(), "orders", "pub-1");
    watch("orders");
    EXPECT_EQ(statesAfter(1), States{true});
    RecordingSink later;
    const uint32 handle = m_subscription->AddSink(4, &later);
    EXPECT_TRUE(later.WaitForPublisherStates(1));
    m_subscription->RemoveSink(handle);
    EXPECT_EQ(later.PublisherStates(), States{true});
    EXPECT_EQ(m_sink.PublisherStates(), States{true});
}

TEST_P(PresenceTest, FollowsTheCompanionPublisherUntilItIsKilled)
{
    // The companion also publishes events: look at the publisher states only.
    const auto lastStateIs = [](bool connected) {
        return [connected](const std::vector<SinkRecord>& records) {
            for (auto it = records.rbegin(); it != records.rend(); ++it)
                if (it->kind == SinkRecord::PublisherState) return it->connected == connected;
            return false;
        };
    };
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "clean stop" : "kill -9");
        RecordingSink sink;
        draSmartPointer<IVESKSubscription> subscription;
        ASSERT_TRUE(m_connector->Subscribe("companion", 1, &subscription)) << LastError();
        ChildProcess publisher({VESK_PUBLISH_BINARY, "--quiet", "companion"}, {"VESK_DAEMON=" + m_server.Url()});
        const uint32 handle = subscription->AddSink(5, &sink);
        EXPECT_TRUE(sink.WaitFor(lastStateIs(true))) << testing::PrintToString(sink.PublisherStates()) << publisher.Stderr();
        publisher.Signal(signal);
        publisher.Wait();
        EXPECT_TRUE(sink.WaitFor(lastStateIs(false))) << testing::PrintToString(sink.PublisherStates()) << publisher.Stderr();
        subscription->RemoveSink(handle);
    }
}

namespace {

// The first publisher state that the sink heard for each cookie, once each cookie heard one.
std::map<uint32, bool> firstStates(const RecordingSink& sink, size_t cookies)
{
    EXPECT_TRUE(sink.WaitFor([cookies](const std::vector<SinkRecord>& records) {
        std::set<uint32> heard;
        for (const SinkRecord& record : records)
            if (record.kind == SinkRecord::PublisherState) heard.insert(record.cookie);
        return heard.size() >= cookies;
    }));
    std::map<uint32, bool> first;
    for (const SinkRecord& record : sink.Records())
        if (record.kind == SinkRecord::PublisherState) first.emplace(record.cookie, record.connected);
    return first;
}


}  // namespace

TEST_P(PresenceTest, EverySinkOfABurstHearsItsOwnFirstState)
{
    ConventionPublisher publisher(m_server.Url(), "burst.7", "pub-1");
    constexpr uint32 kChannels = 20;
    ManySubscriptions subscriptions(m_connector.operator->(), "burst", kChannels, m_sink);
    const std::map<uint32, bool> first = firstStates(m_sink, kChannels);
    for (uint32 i = 0; i < kChannels; ++i) {
        ASSERT_EQ(first.count(i), 1u) << i;
        EXPECT_EQ(first.at(i), i == 7) << "burst." << i;
    }
}

TEST_P(PresenceTest, WithoutAnyPublisherEverySinkOfABurstHearsNotConnected)
{
    constexpr uint32 kChannels = 20;
    ManySubscriptions subscriptions(m_connector.operator->(), "burst", kChannels, m_sink);
    const std::map<uint32, bool> first = firstStates(m_sink, kChannels);
    EXPECT_EQ(first.size(), kChannels);
    for (const auto& [cookie, connected] : first) EXPECT_FALSE(connected) << "burst." << cookie;
}

TEST_P(PresenceTest, SinksAddedBackToBackShareProbes)
{
    // A listener on the probe subject counts the probes (and answers none, so that the sinks
    // wait out the first announcement's wait, after which every probe for them has gone out).
    natsConnection* counter = nullptr;
    natsSubscription* probes = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&counter, m_server.Url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_SubscribeSync(&probes, counter, "_VESK.PROBE"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(counter), NATS_OK);
    constexpr uint32 kChannels = 100;
    {
        ManySubscriptions subscriptions(m_connector.operator->(), "shared", kChannels, m_sink);
        EXPECT_EQ(firstStates(m_sink, kChannels).size(), kChannels);
    }
    ASSERT_EQ(natsConnection_Flush(counter), NATS_OK);
    int probeCount = 0;
    ASSERT_EQ(natsSubscription_GetPending(probes, &probeCount, nullptr), NATS_OK);
    EXPECT_GE(probeCount, 1);
    EXPECT_LT(probeCount, static_cast<int>(kChannels) / 4) << "one probe per sink";
    natsConnection_Close(counter);
    natsSubscription_Destroy(probes);
    natsConnection_Destroy(counter);
}
