#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "BusClient.h"
#include "RecordingSink.h"
#include "tests/support/NatsServer.h"

namespace {

const char kDenyingConfig[] =
    "authorization { users = [ {user: u, password: Pa55word, permissions: { subscribe: { deny: [\"secret.>\"] },\n"
    "                                                                      publish: { deny: [\"secret.>\"] } } } ] }\n";

bool subscribe(IVESKConnector* connector, const std::string& channel)
{
    draSmartPointer<IVESKSubscription> subscription;
    return connector->Subscribe(channel.c_str(), 1, &subscription);
}

}  // namespace

TEST(Subscribe, RefusesAnInvalidNameWithItsFault)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    static const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"", "cannot subscribe: '' is not a valid channel name: the name is empty"},
        {"a b", "cannot subscribe: 'a b' is not a valid channel name: it contains a blank"},
        {"a\x1b" "b", "cannot subscribe: 'a\\x1Bb' is not a valid channel name: it contains a control character"},
        {"a..b", "cannot subscribe: 'a..b' is not a valid channel name: it has an empty token (a leading, trailing or double dot)"},
        {".a", "cannot subscribe: '.a' is not a valid channel name: it has an empty token (a leading, trailing or double dot)"},
        {"a.", "cannot subscribe: 'a.' is not a valid channel name: it has an empty token (a leading, trailing or double dot)"},
        {"a.>.b", "cannot subscribe: 'a.>.b' is not a valid channel name: '>' may only stand as the last token"},
        {"a*b", "cannot subscribe: 'a*b' is not a valid channel name: a wildcard must stand alone as a token"},
    };
    for (const auto& c : cases) {
        draSmartPointer<IVESKSubscription> subscription;
        EXPECT_FALSE(connector->Subscribe(c.name, 1, &subscription)) << c.name;
        EXPECT_TRUE(!subscription);
        EXPECT_EQ(LastError(), c.error);
    }
}

TEST(Subscribe, SucceedsForValidNames)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    for (const char* name : {"orders", "orders.new", "orders.*", ">", "prices.>", "_VESK.>"}) {
        draSmartPointer<IVESKSubscription> subscription;
        EXPECT_TRUE(connector->Subscribe(name, 1, &subscription)) << name << ": " << LastError();
        EXPECT_FALSE(!subscription);
    }
}

TEST(Subscribe, KeepsItsConnectorAliveUntilItEnds)
{
    NatsServer firstServer;
    NatsServer secondServer;
    NatsClient other(secondServer.Url());
    other.Subscribe("only.on.second");
    other.Flush();
    RecordingSink sink;
    {
        draSmartPointer<IVESKSubscription> subscription;
        {
            draSmartPointer<IVESKConnector> connector;
            ConnectShared(firstServer.Url(), connector);
            ASSERT_FALSE(!connector);
            ASSERT_TRUE(connector->Subscribe("orders", 1, &subscription)) << LastError();
        }
        const uint32 handle = subscription->AddSink(1, &sink);
        NatsClient publisher(firstServer.Url());
        publisher.Publish("orders", "still connected");
        ASSERT_TRUE(sink.WaitForEvents(1));
        EXPECT_EQ(sink.Events()[0].data, "still connected");
        EXPECT_TRUE(subscription->RemoveSink(handle)) << LastError();
    }
    // The subscription held the last reference: the next connector connects anew, to the
    // daemon that VESK_DAEMON names now.
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(secondServer.Url(), connector);
    ASSERT_FALSE(!connector);
    kovStringArray channels;
    ASSERT_TRUE(connector->GetChannelList(channels)) << LastError();
    ASSERT_EQ(channels.GetCount(), 1u);
    EXPECT_STREQ(channels[0], "only.on.second");
    EXPECT_EQ(sink.References(), 1u);
}

TEST(Subscribe, RefusesAModeOtherThanOne)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> subscription;
    EXPECT_FALSE(connector->Subscribe("orders", 2, &subscription));
    EXPECT_EQ(LastError(), "cannot subscribe to 'orders': mode 2 is not known (1: events as they arrive)");
}

TEST(Subscribe, FailsWithTheServersReasonWhenThePermissionsDenyIt)
{
    NatsServer server(kDenyingConfig);
    draSmartPointer<IVESKConnector> connector;
    ConnectShared("nats://u:Pa55word@127.0.0.1:" + std::to_string(server.Port()), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> subscription;
    EXPECT_FALSE(connector->Subscribe("secret.plans", 1, &subscription));
    EXPECT_TRUE(!subscription);
    EXPECT_EQ(LastError(),
              "subscription to 'secret.plans' refused by the daemon: Permissions Violation for Subscription to \"secret.plans\"");
}

TEST(Subscribe, JudgesEachSubscriptionByItsOwnRefusalOnly)
{
    // The connection keeps the last refusal for ever: neither an earlier refusal of another
    // subject nor of the same one may decide for the next subscription.
    NatsServer server(kDenyingConfig);
    draSmartPointer<IVESKConnector> connector;
    ConnectShared("nats://u:Pa55word@127.0.0.1:" + std::to_string(server.Port()), connector);
    ASSERT_FALSE(!connector);
    static const struct {
        const char* name;
        bool allowed;
    } sequence[] = {
        {"secret.a", false}, {"public.a", true},  {"secret.a", false}, {"secret.b", false},
        {"public.b", true},  {"secret.>", false}, {"public.>", true},  {"secret.a", false},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& step : sequence) {
            EXPECT_EQ(subscribe(connector.operator->(), step.name), step.allowed) << step.name << ": " << LastError();
        }
    }
}

TEST(Subscribe, JudgesEachSubscriptionByItsOwnRefusalWhileOtherCommandsAreRefused)
{
    // Each refused publication replaces the connection's last error, at any moment between a
    // refused subscription and its check.
    NatsServer server(kDenyingConfig);
    draSmartPointer<IVESKConnector> connector;
    ConnectShared("nats://u:Pa55word@127.0.0.1:" + std::to_string(server.Port()), connector);
    ASSERT_FALSE(!connector);
    std::atomic<bool> done{false};
    std::thread refused([&] {
        while (!done) {
            connector->Publish("secret.noise", nullptr, "x", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // the refused publications' rate
        }
    });
    int misjudged = 0;
    for (int i = 0; i < 2000; ++i) {
        const bool allowed = i % 2 == 0;
        const std::string name = (allowed ? "public." : "secret.") + std::to_string(i);
        if (subscribe(connector.operator->(), name) != allowed) ++misjudged;
    }
    done = true;
    refused.join();
    EXPECT_EQ(misjudged, 0);
}

TEST(Subscribe, FailsWhenTheDaemonIsGone)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    server.Stop();
    draSmartPointer<IVESKSubscription> subscription;
    EXPECT_FALSE(connector->Subscribe("orders", 1, &subscription));
    EXPECT_EQ(LastError().rfind("cannot subscribe to 'orders' on " + server.Url() + ": ", 0), 0u) << LastError();
}
