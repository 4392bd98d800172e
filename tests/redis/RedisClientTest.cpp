// The bus client on Redis, in process: the component loaded by name against a real
// redis-server, the test's own traffic through redis-cli.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/RedisServer.h"
#include "tests/veskcore/BusClient.h"
#include "tests/veskcore/RecordingSink.h"
#include "tests/watch/WatchE2E.h"

namespace {

using States = std::vector<bool>;
using Names = std::vector<std::string>;

void publish(const RedisServer& server, const std::string& channel, const std::string& data)
{
    const RunResult published = server.Cli({"publish", channel, data});
    ASSERT_EQ(published.exitCode, 0) << published.err;
}

// A redis-cli that stays subscribed (SUBSCRIBE or PSUBSCRIBE, `command`) until the test ends.
std::unique_ptr<ChildProcess> subscriber(const RedisServer& server, const std::string& command, const Names& names)
{
    std::vector<std::string> argv = {"redis-cli", "-p", std::to_string(server.Port()), command};
    argv.insert(argv.end(), names.begin(), names.end());
    auto child = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(child->WaitForStdout(names.back() + "\n" + std::to_string(names.size()) + "\n"));
    return child;
}

Names channelList(IVESKConnector* connector)
{
    kovStringArray channels;
    EXPECT_TRUE(connector->GetChannelList(channels)) << LastError();
    Names names;
    for (uint32 i = 0; i < channels.GetCount(); ++i) names.emplace_back(channels[i]);
    std::sort(names.begin(), names.end());
    return names;
}

struct CoverCase {
    std::string subscribed;
    Names published;
    Names heard;
};

void PrintTo(const CoverCase& c, std::ostream* out)
{
    *out << c.subscribed;
}

class RedisCover : public testing::TestWithParam<CoverCase> {};

TEST_P(RedisCover, ASubscriptionHearsTheChannelsItCoversNumberedFromOne)
{
    const CoverCase& c = GetParam();
    RedisServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> subscription;
    ASSERT_TRUE(connector->Subscribe(c.subscribed.c_str(), 1, &subscription)) << LastError();
    RecordingSink sink;
    const uint32 handle = subscription->AddSink(1, &sink);
    for (const std::string& channel : c.published) publish(server, channel, "to " + channel);
    publish(server, c.heard.back(), "last");  // every subscription here hears its last channel
    ASSERT_TRUE(sink.WaitForEvents(c.heard.size() + 1));
    const std::vector<SinkRecord> events = sink.Events();
    ASSERT_EQ(events.size(), c.heard.size() + 1);
    for (size_t n = 0; n < c.heard.size(); ++n) {
        EXPECT_EQ(events[n].channel, c.heard[n]);
        EXPECT_EQ(events[n].id, std::to_string(n + 1));
        EXPECT_EQ(events[n].data, "to " + c.heard[n]);
        EXPECT_EQ(events[n].dump, "> data: to " + c.heard[n] + "\n");
    }
    subscription->RemoveSink(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RedisCover,
    testing::Values(CoverCase{"orders", {"orders", "orders.new", "order"}, {"orders"}},
                    CoverCase{"orders.*", {"orders.new", "orders", "orders.eu.1", "x"}, {"orders.new", "orders.eu.1"}},
                    CoverCase{"price?", {"price1", "price12", "price"}, {"price1"}},
                    CoverCase{"q[ab]", {"qa", "qc", "qb"}, {"qa", "qb"}},
                    CoverCase{"a\\*b", {"a*b", "axb"}, {"a*b"}},
                    // A pattern that covers the presence convention's traffic does not show it.
                    CoverCase{"*", {"a", "_VESK.PUBSTATE.a", "_VESK.PROBE", "b"}, {"a", "b"}},
                    CoverCase{"_VESK.PUBSTATE.*", {"a", "_VESK.PUBSTATE.a"}, {"_VESK.PUBSTATE.a"}}));

TEST(RedisClient, PublishesThroughTheConnector)
{
    RedisServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> subscription;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &subscription)) << LastError();
    RecordingSink sink;
    const uint32 handle = subscription->AddSink(1, &sink);
    ASSERT_TRUE(connector->Publish("orders", "ignored-id", "payload", 7)) << LastError();
    ASSERT_TRUE(sink.WaitForEvents(1));
    EXPECT_EQ(sink.Events()[0].data, "payload");
    EXPECT_EQ(sink.Events()[0].id, "1");  // Redis carries no id
    EXPECT_FALSE(connector->Publish("orders.*", nullptr, "x", 1));
    EXPECT_EQ(LastError(), "cannot publish: 'orders.*' is not a valid channel name: a glob character ('*', '?' or '[') "
                           "makes it a pattern, which cannot be published to");
    subscription->RemoveSink(handle);
}

TEST(RedisClient, ListsTheSubscribedChannelsAndThePublishersChannels)
{
    RedisServer server;
    auto plain = subscriber(server, "subscribe", {"orders", "prices", "_VESK.PRESENCE.quotes", "_VESK.PROBE"});
    auto internal = subscriber(server, "subscribe", {"__redis__:invalidate", "_VESK.PUBSTATE.orders"});
    auto patterns = subscriber(server, "psubscribe", {"hidden.*"});  // Redis lists no patterns
    auto shard = subscriber(server, "ssubscribe", {"sharded"});
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    EXPECT_EQ(channelList(connector.operator->()), (Names{"orders", "prices", "quotes", "sharded"}));
}

TEST(RedisClient, EverySinkHearsTheLossAndTheReturnAndEventsFlowAgain)
{
    RedisServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> orders;
    draSmartPointer<IVESKSubscription> quotes;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    ASSERT_TRUE(connector->Subscribe("quotes.*", 1, &quotes)) << LastError();
    RecordingSink first;
    RecordingSink second;
    const uint32 firstHandle = orders->AddSink(1, &first);
    const uint32 secondHandle = quotes->AddSink(2, &second);
    publish(server, "orders", "before");
    ASSERT_TRUE(first.WaitForEvents(1));

    server.Kill();
    EXPECT_TRUE(first.WaitForConnectionStates(1));
    EXPECT_TRUE(second.WaitForConnectionStates(1));
    server.Restart();
    EXPECT_TRUE(first.WaitForConnectionStates(2));
    EXPECT_TRUE(second.WaitForConnectionStates(2));
    EXPECT_EQ(first.ConnectionStates(), (States{false, true}));
    EXPECT_EQ(second.ConnectionStates(), (States{false, true}));

    // Restored means subscribed again on the daemon: nothing published after it is missed.
    publish(server, "orders", "after");
    publish(server, "quotes.eur", "after");
    ASSERT_TRUE(first.WaitForEvents(2));
    ASSERT_TRUE(second.WaitForEvents(1));
    EXPECT_EQ(first.Events()[1].id, "2");
    EXPECT_EQ(first.Events()[1].data, "after");
    EXPECT_EQ(second.Events()[0].channel, "quotes.eur");
    orders->RemoveSink(firstHandle);
    quotes->RemoveSink(secondHandle);
}

TEST(RedisClient, WithoutAnyPublisherTheSinkHearsNotConnectedThenAnAnnouncementCounts)
{
    RedisServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> subscription;
    ASSERT_TRUE(connector->Subscribe("orders.*", 1, &subscription)) << LastError();
    RecordingSink sink;
    const uint32 handle = subscription->AddSink(1, &sink);
    ASSERT_TRUE(sink.WaitForPublisherStates(1));
    publish(server, "_VESK.PUBSTATE.orders.new", "up p1");
    ASSERT_TRUE(sink.WaitForPublisherStates(2));
    publish(server, "_VESK.PUBSTATE.orders.new", "down p1");
    ASSERT_TRUE(sink.WaitForPublisherStates(3));
    EXPECT_EQ(sink.PublisherStates(), (States{false, true, false}));
    EXPECT_TRUE(sink.Events().empty());
    subscription->RemoveSink(handle);
}

struct RefusalCase {
    std::string acl;  // the watcher's channel permissions
    std::string channel;
    std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.channel;
}

class RedisRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RedisRefusal, ARefusedSubscriptionFailsWithTheDaemonsReason)
{
    const RefusalCase& c = GetParam();
    RedisServer server("user default off\nuser watcher on >Pa55word ~* +@all resetchannels " + c.acl + "\n");
    draSmartPointer<IVESKConnector> connector;
    ConnectShared("redis://watcher:Pa55word@127.0.0.1:" + std::to_string(server.Port()), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> subscription;
    EXPECT_FALSE(connector->Subscribe(c.channel.c_str(), 1, &subscription));
    EXPECT_EQ(LastError(), c.error);
    draSmartPointer<IVESKSubscription> allowed;
    EXPECT_TRUE(connector->Subscribe("allowed", 1, &allowed)) << LastError();
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, RedisRefusal,
    testing::Values(RefusalCase{"&allowed &_VESK.PUBSTATE.allowed", "secret",
                                "subscription to 'secret' refused by the daemon: NOPERM this user has no permissions "
                                "to access one of the channels used as arguments (SUBSCRIBE secret)"},
                    RefusalCase{"&allowed &_VESK.PUBSTATE.allowed", "sec*",
                                "subscription to 'sec*' refused by the daemon: NOPERM this user has no permissions "
                                "to access one of the channels used as arguments (PSUBSCRIBE sec*)"}));

TEST(RedisClient, RefusesTheSettingsThatHiredisCannotUse)
{
    RedisServer server;
    for (const char* setting : {"VESK_TLS_CA", "VESK_NKEY"}) {
        setenv(setting, "/nonexistent", 1);
        draSmartPointer<IVESKConnector> connector;
        EXPECT_FALSE(TryConnectShared(server.Url(), connector));
        EXPECT_NE(LastError().find(setting), std::string::npos) << LastError();
        unsetenv(setting);
    }
}

struct InsideCase {
    std::string channel;
    bool refused;
};

void PrintTo(const InsideCase& c, std::ostream* out)
{
    *out << c.channel;
}

class RedisInsideACallback : public testing::TestWithParam<InsideCase> {};

// The sink's call runs on the transport's reading thread, which also reads the daemon's answer.
TEST_P(RedisInsideACallback, ASubscriptionMadeInsideAnEventsCallIsAnsweredAndNothingHangs)
{
    const InsideCase& c = GetParam();
    RedisServer server("user default off\nuser watcher on >Pa55word ~* +@all resetchannels &orders &_VESK.* &allowed\n");
    const std::string url = "redis://watcher:Pa55word@127.0.0.1:" + std::to_string(server.Port());
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(url, connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> orders;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    draSmartPointer<IVESKSubscription> inside;  // the main thread reads it once `outcome` is set
    std::atomic<int> outcome{0};
    std::string error;  // written before `outcome`
    CallingSink sink;
    sink.onEvent = [&](IVESKEvent*) {
        if (outcome != 0) return;
        const bool subscribed = connector->Subscribe(c.channel.c_str(), 1, &inside);
        error = LastError();
        outcome = subscribed ? 1 : 2;
    };
    const uint32 handle = orders->AddSink(1, &sink);
    const auto publish = [&](const std::string& channel, const std::string& data) {
        const RunResult published = server.Cli({"--user", "watcher", "--pass", "Pa55word", "--no-auth-warning", "publish", channel, data});
        EXPECT_EQ(published.exitCode, 0) << published.err;
    };
    publish("orders", "first");
    ASSERT_TRUE(WaitUntil([&] { return outcome != 0; }));
    publish("orders", "second");
    ASSERT_TRUE(sink.WaitForEvents(2)) << "the reading thread hangs";
    if (c.refused) {
        EXPECT_EQ(outcome, 2);
        EXPECT_NE(error.find("subscription to '" + c.channel + "' refused by the daemon: NOPERM"), std::string::npos) << error;
    } else {
        ASSERT_EQ(outcome, 1) << error;
        RecordingSink later;
        const uint32 laterHandle = inside->AddSink(2, &later);
        publish(c.channel, "heard");
        EXPECT_TRUE(later.WaitForEvents(1));
        inside->RemoveSink(laterHandle);
    }
    EXPECT_EQ(sink.Events()[1].data, "second");
    orders->RemoveSink(handle);
}

INSTANTIATE_TEST_SUITE_P(Channels, RedisInsideACallback,
                         testing::Values(InsideCase{"secret", true}, InsideCase{"allowed", false}));

}  // namespace
