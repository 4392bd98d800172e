// What the daemon's permissions let a user do, and how the watcher tells what was refused: a
// subscription is OK only when the daemon took it, whatever else it refuses meanwhile.

#include <gtest/gtest.h>

#include <csignal>

#include "tests/watch/WatchE2E.h"

namespace {

// "reader" may subscribe where `subscribe` allows and publish nothing; "writer" may do anything.
std::string ReaderConfig(const std::string& subscribe)
{
    return "authorization {\n"
           "  users = [\n"
           "    { user: reader, password: pw, permissions: { subscribe: { allow: [" + subscribe + "] },\n"
           "                                                 publish: { deny: [\">\"] } } }\n"
           "    { user: writer, password: pw }\n"
           "  ]\n"
           "}\n";
}

std::vector<std::string> As(const std::string& user, const NatsServer& server)
{
    return {"VESK_DAEMON=nats://" + user + ":pw@127.0.0.1:" + std::to_string(server.Port())};
}

TEST(Permissions, AChannelWhosePublisherStatesAreRefusedStillGetsItsEventsAndNoPublisherState)
{
    NatsServer server(ReaderConfig("\"orders.>\", \"_INBOX.>\""));
    ChildProcess publisher(PublishArgs({"--rate=20", "orders.new"}), As("writer", server));
    ChildProcess watch(WatchArgs({"payments.x", "orders.new"}), As("reader", server));
    ASSERT_TRUE(watch.WaitForStdout("<orders.new> EVENT: channel='orders.new'")) << watch.Stdout() << watch.Stderr();
    // Long enough for the first publisher state, had one been read: the wait for the first
    // announcement, and a few announcements.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    const std::string out = watch.Stdout();
    EXPECT_NE(out.find("Subscribing to channel 'payments.x' ... FAILED\n"
                       "Subscribing to channel 'orders.new' ... Registering sink... OK\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("PUBLISHER STATE"), std::string::npos) << out;
    EXPECT_EQ(watch.Stderr(),
              "subscription to 'payments.x' refused by the daemon: Permissions Violation for Subscription to "
              "\"payments.x\"\n"
              "vesk-watch: the publisher state of 'orders.new' cannot be known: the daemon refused its subscription: "
              "Permissions Violation for Subscription to \"_VESK.PUBSTATE.orders.new\"\n");
}

TEST(Permissions, WhereOnlySomeChannelsPublisherStatesAreAllowedEachChannelAsksForItsOwn)
{
    // Beyond the first few channels, the watcher asks for the publishers' states of every
    // channel at once; refused that, it goes on asking for each channel's, as for the first.
    NatsServer server(ReaderConfig("\"shop.>\", \"_VESK.PUBSTATE.shop.>\", \"_INBOX.>\""));
    std::vector<std::string> channels;
    for (int i = 1; i <= 24; ++i) channels.push_back("shop." + std::to_string(i));
    ChildProcess watch(WatchArgs(channels), As("reader", server));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--rate=20", "shop.23"}), As("writer", server));
    EXPECT_TRUE(watch.WaitForStdout("<shop.23> PUBLISHER STATE: Connected\n")) << watch.Stdout() << watch.Stderr();
    EXPECT_TRUE(watch.WaitForStdout("<shop.24> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(CountOf(watch.Stdout(), "Registering sink... OK\n"), channels.size()) << watch.Stdout();
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(Permissions, EachOfThousandsOfNamesIsJudgedByItsOwnRefusalWhileTheProbesAreRefused)
{
    // Every sink added asks for a probe, which this user may not publish: the daemon's refusals
    // of probes come at any moment, also between a refused subscription and its check (the
    // unit tests of Subscribe press that race harder). The publisher state is still read.
    NatsServer server(ReaderConfig("\"allowed.>\", \"_VESK.PUBSTATE.>\", \"_INBOX.>\""));
    ChildProcess publisher(PublishArgs({"allowed.1"}), As("writer", server));
    std::vector<std::string> names;
    std::string expected;
    for (int i = 1; i <= 3000; ++i) {
        const bool allowed = i % 2 == 1;
        names.push_back((allowed ? "allowed." : "forbidden.") + std::to_string(i));
        expected += "Subscribing to channel '" + names.back() + "' ... " + (allowed ? "Registering sink... OK\n" : "FAILED\n");
    }
    for (int run = 0; run < 3; ++run) {
        ChildProcess watch(WatchArgs(names), As("reader", server));
        ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n", 60)) << watch.Stderr();
        EXPECT_TRUE(watch.WaitForStdout("<allowed.1> PUBLISHER STATE: Connected\n")) << "run " << run;
        watch.Signal(SIGTERM);
        ASSERT_EQ(watch.Wait(30), 0);
        EXPECT_NE(watch.Stdout().find(expected), std::string::npos) << "run " << run;
        EXPECT_EQ(CountOf(watch.Stderr(), "refused by the daemon: Permissions Violation for Subscription to \"forbidden."),
                  1500u)
            << "run " << run;
        EXPECT_EQ(watch.Stderr().find("publisher state"), std::string::npos) << "run " << run;
    }
}

TEST(Permissions, TheWatchersOwnRepliesAreNoEventsEvenForEverything)
{
    // The publisher answers the watcher's probe on the watcher's own inbox, which ">" covers.
    NatsServer server;
    ChildProcess publisher(PublishArgs({"seen"}), DaemonEnv(server));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(RunProgram(WatchArgs({"--list"}), DaemonEnv(server)).out, "> seen\n") == 1; }));
    ChildProcess watch(WatchArgs({">"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<>> PUBLISHER STATE: Connected\n")) << watch.Stdout() << watch.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<>> EVENT: channel='seen'")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stdout().find("_INBOX."), std::string::npos) << watch.Stdout();
}

// The connection reports of `channel` that came after the first `from` bytes of `out`.
std::vector<std::string> ReportsAfter(const std::string& out, size_t from, const std::string& channel)
{
    return ConnectionReports(out.substr(std::min(from, out.size())), channel);
}

// A reader whose permissions, reloaded or restarted, take "orders.b" away and give it back;
// "orders.a" is allowed throughout. A writer publishes on both.
const std::string kOrdersAllowed = ReaderConfig("\"orders.>\", \"_VESK.>\", \"_INBOX.>\"");
const std::string kOrdersBRefused = ReaderConfig("\"orders.a\", \"_VESK.>\", \"_INBOX.>\"");
const std::string kRefusalLine = "vesk-watch: the daemon refused the subscription to 'orders.b': "
                                 "Permissions Violation for Subscription to \"orders.b\"; asked again at every "
                                 "reconnection and every 5 s\n";
const std::string kTakenAgainLine = "vesk-watch: the daemon took the subscription to 'orders.b' again\n";

TEST(Permissions, ASubscriptionThatAReloadRefusesIsNotConnectedUntilTheDaemonGrantsItAgain)
{
    // The daemon drops a subscription that a reload no longer allows and says so once, while
    // connected; the watcher asks for it again until it is granted.
    NatsServer server(kOrdersAllowed);
    ChildProcess publisher(PublishArgs({"--rate=20", "orders.a", "orders.b"}), As("writer", server));
    ChildProcess watch(WatchArgs({"orders.a", "orders.b"}), As("reader", server));
    ASSERT_TRUE(watch.WaitForStdout("<orders.b> EVENT: ")) << watch.Stdout() << watch.Stderr();
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(server.Reload(kOrdersBRefused));
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "<orders.b> CONNECTION STATE: NOT CONNECTED\n") == size_t(round); }, 15))
            << watch.Stdout() << watch.Stderr();
        const size_t refusedAt = watch.Stdout().size();
        // The other channel goes on, and the refused one stays refused while asked again.
        const size_t eventsOfA = CountOf(watch.Stdout(), "<orders.a> EVENT: ");
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "<orders.a> EVENT: ") >= eventsOfA + 150; }, 20))
            << watch.Stdout();
        EXPECT_EQ(ReportsAfter(watch.Stdout(), refusedAt, "orders.b"), std::vector<std::string>{}) << watch.Stdout();
        ASSERT_TRUE(server.Reload(kOrdersAllowed));
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "<orders.b> CONNECTION STATE: Connected\n") == size_t(round); }, 15))
            << watch.Stdout() << watch.Stderr();
        const size_t grantedAt = watch.Stdout().size();
        ASSERT_TRUE(WaitUntil([&] { return watch.Stdout().find("<orders.b> EVENT: ", grantedAt) != std::string::npos; }))
            << watch.Stdout();
    }
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0) << watch.Stderr();
    EXPECT_EQ(ConnectionReports(watch.Stdout(), "orders.a"), std::vector<std::string>{}) << watch.Stdout();
    EXPECT_EQ(CountOf(watch.Stderr(), kRefusalLine), size_t(kRounds)) << watch.Stderr();
    EXPECT_EQ(CountOf(watch.Stderr(), kTakenAgainLine), size_t(kRounds)) << watch.Stderr();
}

TEST(Permissions, ASubscriptionRefusedAtAReconnectionIsNotConnectedUntilTheDaemonGrantsItAgain)
{
    // The daemon comes back with permissions that refuse one channel: the watcher is connected
    // again, but that channel is not, until a later daemon grants it.
    NatsServer server(kOrdersAllowed);
    ChildProcess publisher(PublishArgs({"--rate=20", "orders.a", "orders.b"}), As("writer", server));
    ChildProcess watch(WatchArgs({"orders.a", "orders.b"}), As("reader", server));
    ASSERT_TRUE(watch.WaitForStdout("<orders.b> EVENT: ")) << watch.Stdout() << watch.Stderr();
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = watch.Stdout().size();
        server.Restart(kOrdersBRefused);
        ASSERT_TRUE(WaitUntil([&] { return ReportsAfter(watch.Stdout(), before, "orders.a").size() == 2; }, 15))
            << watch.Stdout() << watch.Stderr();
        EXPECT_EQ(ReportsAfter(watch.Stdout(), before, "orders.a"), (std::vector<std::string>{"NOT CONNECTED", "Connected"}));
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stderr(), kRefusalLine) == size_t(round); }, 15)) << watch.Stderr();
        const size_t eventsOfA = CountOf(watch.Stdout(), "<orders.a> EVENT: ");
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "<orders.a> EVENT: ") >= eventsOfA + 150; }, 20))
            << watch.Stdout();
        EXPECT_EQ(ReportsAfter(watch.Stdout(), before, "orders.b"), std::vector<std::string>{"NOT CONNECTED"})
            << watch.Stdout();
        const size_t refused = watch.Stdout().size();
        server.Restart(kOrdersAllowed);
        ASSERT_TRUE(WaitUntil([&] { return ReportsAfter(watch.Stdout(), refused, "orders.b") == std::vector<std::string>{"Connected"}; }, 15))
            << watch.Stdout() << watch.Stderr();
        const size_t grantedAt = watch.Stdout().size();
        ASSERT_TRUE(WaitUntil([&] { return watch.Stdout().find("<orders.b> EVENT: ", grantedAt) != std::string::npos; }))
            << watch.Stdout();
    }
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0) << watch.Stderr();
    EXPECT_EQ(CountOf(watch.Stderr(), kRefusalLine), size_t(kRounds)) << watch.Stderr();
    EXPECT_EQ(CountOf(watch.Stderr(), kTakenAgainLine), size_t(kRounds)) << watch.Stderr();
}

}  // namespace
