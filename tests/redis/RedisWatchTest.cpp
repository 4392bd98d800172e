// vesk-watch on Redis end to end: the real program against a real redis-server (alone, and a
// Redis Cluster), with events from redis-cli.

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "RedisE2E.h"

namespace {

// Stops `watch` as a user does and gives what it printed.
std::string stopped(ChildProcess& watch)
{
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0) << watch.Stderr();
    return watch.Stdout();
}

TEST(RedisWatch, MonitorPrintsEveryEventWithItsAttributesAndRevokes)
{
    RedisServer server;
    ChildProcess watch(WatchArgs({"--attrs", "orders.*", "plain"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<plain> PUBLISHER STATE: NOT CONNECTED\n"));
    ASSERT_TRUE(watch.WaitForStdout("<orders.*> PUBLISHER STATE: NOT CONNECTED\n"));
    RedisPublish(server, "orders.new", "first");
    RedisPublish(server, "plain", "second");
    RedisPublish(server, "orders.eu", "third");
    ASSERT_TRUE(watch.WaitForStdout("-->> data: third\n"));
    const std::string out = stopped(watch);
    const std::string opening = kWatchBanner +
                                "Connecting to daemon... OK\n"
                                "Subscribing to channel 'orders.*' ... Registering sink... OK\n"
                                "Subscribing to channel 'plain' ... Registering sink... OK\n"
                                "Subscriptions done, processing events\n";
    EXPECT_EQ(out.rfind(opening, 0), 0u) << out;
    const std::string events =
        "<orders.*> EVENT: channel='orders.new' event-id='1'\n"
        "-->> data: first\n"
        "<plain> EVENT: channel='plain' event-id='1'\n"
        "-->> data: second\n"
        "<orders.*> EVENT: channel='orders.eu' event-id='2'\n"
        "-->> data: third\n"
        "Termination signal detected.  Revoking subscriptions\n"
        "Done\n";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), events.size())), events) << out;
    EXPECT_EQ(watch.Stderr(), "");
}

struct HostileCase {
    std::string channel;
    std::string payload;
    std::string line;  // the event's lines as printed
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.line.substr(0, 40);
}

class RedisHostileText : public testing::TestWithParam<HostileCase> {};

TEST_P(RedisHostileText, ChannelsAndPayloadsAreEscaped)
{
    const HostileCase& c = GetParam();
    RedisServer server;
    ChildProcess watch(WatchArgs({"--attrs", "x*"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("PUBLISHER STATE: NOT CONNECTED\n"));
    RedisPublish(server, c.channel, c.payload);
    RedisPublish(server, "x.end", "end");
    ASSERT_TRUE(watch.WaitForStdout("-->> data: end\n"));
    EXPECT_NE(stopped(watch).find(c.line), std::string::npos) << watch.Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RedisHostileText,
    testing::Values(HostileCase{"x.a", "\x1b[2J\x1b]0;pwned\x07", "<x*> EVENT: channel='x.a' event-id='1'\n"
                                                                   "-->> data: \\x1B[2J\\x1B]0;pwned\\x07\n"},
                    HostileCase{"x\x1b[31m", "red", "<x*> EVENT: channel='x\\x1B[31m' event-id='1'\n-->> data: red\n"},
                    HostileCase{"x.b", "line\nforged EVENT\r", "-->> data: line\\nforged EVENT\\r\n"},
                    HostileCase{"x.c", "\xe2\x80\xae" "txt.exe", "-->> data: \\u{202E}txt.exe\n"},
                    HostileCase{"x.d", "\xff\xfe\\", "-->> data: \\xFF\\xFE\\\\\n"}));

TEST(RedisWatch, ListsTheChannelsOfTheDaemon)
{
    RedisServer server;
    std::vector<std::string> argv = {"redis-cli", "-p", std::to_string(server.Port()), "subscribe", "orders",
                                     "_VESK.PRESENCE.quotes", "bad\x1b"};
    ChildProcess subscriber(argv);
    ASSERT_TRUE(subscriber.WaitForStdout("bad\x1b\n3\n"));
    const RunResult listed = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, kWatchBanner +
                              "Connecting to daemon... OK\n"
                              "Found 3 channels in daemon\n"
                              "> bad\\x1B\n"
                              "> orders\n"
                              "> quotes\n"
                              "Done\n");
}

const char kAcl[] =
    "user default off\n"
    "user watcher on >Pa55word ~* +@all resetchannels &orders* &_VESK.PUBSTATE.orders* &plain &_VESK.PROBE\n";

TEST(RedisWatch, ARefusedSubscriptionFailsWithTheDaemonsReasonAndTheOthersGoOn)
{
    RedisServer server(kAcl);
    const std::vector<std::string> env = {"VESK_DAEMON=redis://watcher:Pa55word@127.0.0.1:" + std::to_string(server.Port())};
    ChildProcess watch(WatchArgs({"secret", "orders*", "plain"}), env);
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    ASSERT_TRUE(watch.WaitForStderr("cannot be known"));
    const RunResult published =
        server.Cli({"--user", "watcher", "--pass", "Pa55word", "--no-auth-warning", "publish", "orders.new", "allowed"});
    ASSERT_EQ(published.out, "1\n") << published.err;
    ASSERT_TRUE(watch.WaitForStdout("<orders*> EVENT: channel='orders.new' event-id='1'\n"));
    const std::string out = stopped(watch);
    EXPECT_NE(out.find("Subscribing to channel 'secret' ... FAILED\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Subscribing to channel 'orders*' ... Registering sink... OK\n"), std::string::npos) << out;
    const std::string err = watch.Stderr();
    EXPECT_NE(err.find("subscription to 'secret' refused by the daemon: NOPERM this user has no permissions to access "
                       "one of the channels used as arguments (SUBSCRIBE secret)\n"),
              std::string::npos)
        << err;
    // 'plain' may be subscribed to, its publishers' states not.
    EXPECT_NE(err.find("vesk-watch: the publisher state of 'plain' cannot be known: the daemon refused its "
                       "subscription: NOPERM this user has no permissions to access one of the channels used as "
                       "arguments (SUBSCRIBE _VESK.PUBSTATE.plain)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("<plain> PUBLISHER STATE"), std::string::npos) << out;
    EXPECT_EQ(err.find("Pa55word"), std::string::npos);
    EXPECT_EQ(out.find("Pa55word"), std::string::npos);
}

TEST(RedisWatch, WhatIsPublishedToAChannelsShardIsWatchedAsWellAsWhatIsPublished)
{
    RedisServer server;
    ChildProcess watch(WatchArgs({"--attrs", "orders", "orders.*"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<orders> PUBLISHER STATE: NOT CONNECTED\n"));
    ASSERT_TRUE(watch.WaitForStdout("<orders.*> PUBLISHER STATE: NOT CONNECTED\n"));
    // --list shows it as a shard channel of the daemon, and what is published there is watched.
    const RunResult listed = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_NE(listed.out.find("> orders\n"), std::string::npos) << listed.out;
    EXPECT_EQ(server.Cli({"PUBSUB", "SHARDCHANNELS"}).out, "orders\n");
    for (const char* data : {"one", "two", "three"}) {
        const RunResult published = server.Cli({"SPUBLISH", "orders", data});
        ASSERT_EQ(published.out, "1\n") << published.err;
    }
    RedisPublish(server, "orders", "plain");
    RedisPublish(server, "orders.new", "covered");  // a pattern covers published channels only
    ASSERT_TRUE(watch.WaitForStdout("-->> data: covered\n"));
    const std::string out = stopped(watch);
    EXPECT_NE(out.find("<orders> EVENT: channel='orders' event-id='1'\n-->> data: one\n"
                       "<orders> EVENT: channel='orders' event-id='2'\n-->> data: two\n"
                       "<orders> EVENT: channel='orders' event-id='3'\n-->> data: three\n"
                       "<orders> EVENT: channel='orders' event-id='4'\n-->> data: plain\n"
                       "<orders.*> EVENT: channel='orders.new' event-id='1'\n-->> data: covered\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(RedisWatch, AUserWhoMayNotSubscribeToShardsIsToldSoOnceAndWatchesWhatIsPublished)
{
    RedisServer server("user watcher on >Pa55word ~* +@all -ssubscribe &*\n");
    const std::vector<std::string> env = {"VESK_DAEMON=redis://watcher:Pa55word@127.0.0.1:" + std::to_string(server.Port())};
    ChildProcess watch(WatchArgs({"orders", "quotes"}), env);
    ASSERT_TRUE(watch.WaitForStdout("<quotes> PUBLISHER STATE: NOT CONNECTED\n"));
    RedisPublish(server, "orders", "plain");
    ASSERT_TRUE(watch.WaitForStdout("<orders> EVENT: channel='orders' event-id='1'\n"));
    const std::string out = stopped(watch);
    EXPECT_NE(out.find("Subscribing to channel 'quotes' ... Registering sink... OK\n"), std::string::npos) << out;
    EXPECT_EQ(watch.Stderr(), "vesk-watch: what is published to a shard channel (SPUBLISH) is not watched: the daemon "
                              "refused SSUBSCRIBE: NOPERM this user has no permissions to run the 'ssubscribe' command\n");
}

// A user whose ACL allows none of the channels given: every subscription is refused, and the
// watcher says that it watches nothing and fails at once.
TEST(RedisWatch, WhenEveryChannelIsRefusedTheWatcherSaysSoAndFailsAtOnce)
{
    RedisServer server(kAcl);
    const std::vector<std::string> env = {"VESK_DAEMON=redis://watcher:Pa55word@127.0.0.1:" + std::to_string(server.Port())};
    const RunResult r = RunProgram(WatchArgs({"secret", "payments*"}), env, 30);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, kWatchBanner +
                         "Connecting to daemon... OK\n"
                         "Subscribing to channel 'secret' ... FAILED\n"
                         "Subscribing to channel 'payments*' ... FAILED\n");
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_GE(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0].rfind("subscription to 'secret' refused by the daemon: NOPERM", 0), 0u) << r.err;
    EXPECT_EQ(err[1].rfind("subscription to 'payments*' refused by the daemon: NOPERM", 0), 0u) << r.err;
    EXPECT_EQ(err.back(), "vesk-watch: no channel could be watched: every one of the 2 given was refused or invalid");
}

struct SecretCase {
    std::string userInfo;
    std::string error;
};

void PrintTo(const SecretCase& c, std::ostream* out)
{
    const size_t colon = c.userInfo.find(':');
    *out << (colon == std::string::npos ? "password only" : c.userInfo.substr(0, colon));
}

class RedisSecrets : public testing::TestWithParam<SecretCase> {};

TEST_P(RedisSecrets, AFailedLoginShowsTheUrlMaskedAndTheDaemonsReason)
{
    const SecretCase& c = GetParam();
    RedisServer server(kAcl);
    const std::string port = std::to_string(server.Port());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--list"}, std::vector<std::string>{"orders"}}) {
        const RunResult run = RunProgram(WatchArgs(args), {"VESK_DAEMON=redis://" + c.userInfo + "@127.0.0.1:" + port});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("cannot connect to redis://***@127.0.0.1:" + port + ": " + c.error), std::string::npos)
            << run.err;
        for (const char* secret : {"Wr0ngPass", "Pa55word"}) {
            EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logins, RedisSecrets,
    testing::Values(SecretCase{"watcher:Wr0ngPass", "WRONGPASS invalid username-password pair or user is disabled."},
                    SecretCase{"nobody:Pa55word", "WRONGPASS invalid username-password pair or user is disabled."},
                    SecretCase{"Wr0ngPass", "WRONGPASS invalid username-password pair or user is disabled."}));

TEST(RedisWatch, ATlsSettingIsRefusedForHiredisSpeaksNoTls)
{
    RedisServer server;
    const RunResult run = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=" + server.Url(), "VESK_TLS_CA=/etc/ssl/certs/ca-certificates.crt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("VESK_TLS_CA is set, but the Redis client library (hiredis 0.14) speaks no TLS: redis:// "
                           "connects in plain text"),
              std::string::npos)
        << run.err;
}

TEST(RedisCluster, ListsTheChannelsOfEveryMasterAndHearsWhatAnyNodePublishes)
{
    RedisCluster cluster;
    std::vector<std::unique_ptr<ChildProcess>> subscribers;
    for (int i = 0; i < cluster.Size(); ++i) {
        const std::string channel = "on.node" + std::to_string(i);
        subscribers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            "redis-cli", "-p", std::to_string(cluster[i].Port()), "subscribe", channel, "_VESK.PRESENCE.shared"}));
        ASSERT_TRUE(subscribers.back()->WaitForStdout("_VESK.PRESENCE.shared\n2\n"));
    }
    const RunResult listed = RunProgram(WatchArgs({"--list"}), DaemonEnv(cluster[0]));
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("Found 4 channels in daemon\n"
                              "> on.node0\n"
                              "> on.node1\n"
                              "> on.node2\n"
                              "> shared\n"),
              std::string::npos)
        << listed.out;

    ChildProcess watch(WatchArgs({"on.*"}), DaemonEnv(cluster[0]));
    ASSERT_TRUE(watch.WaitForStdout("<on.*> PUBLISHER STATE: NOT CONNECTED\n"));
    for (int i = 0; i < cluster.Size(); ++i) RedisPublish(cluster[i], "on.node" + std::to_string(i), "from " + std::to_string(i));
    ASSERT_TRUE(watch.WaitForStdout("<on.*> EVENT: channel='on.node2' event-id='3'\n"));
    const std::string out = stopped(watch);
    EXPECT_NE(out.find("<on.*> EVENT: channel='on.node0' event-id='1'\n"
                       "<on.*> EVENT: channel='on.node1' event-id='2'\n"),
              std::string::npos)
        << out;
}

// The node of `cluster` whose shard holds a subscription to `channel`, or -1.
int shardHolder(RedisCluster& cluster, const std::string& channel)
{
    for (int i = 0; i < cluster.Size(); ++i)
        if (cluster[i].Cli({"PUBSUB", "SHARDNUMSUB", channel}).out == channel + "\n1\n") return i;
    return -1;
}

// Moves the empty `slot` from node `from` to node `to`, as a resharding does.
void moveSlot(RedisCluster& cluster, const std::string& slot, int from, int to)
{
    const std::string source = cluster[from].Cli({"CLUSTER", "MYID"}).out;
    const std::string target = cluster[to].Cli({"CLUSTER", "MYID"}).out;
    const std::string sourceId = source.substr(0, source.find('\n'));
    const std::string targetId = target.substr(0, target.find('\n'));
    ASSERT_EQ(cluster[to].Cli({"CLUSTER", "SETSLOT", slot, "IMPORTING", sourceId}).out, "OK\n");
    ASSERT_EQ(cluster[from].Cli({"CLUSTER", "SETSLOT", slot, "MIGRATING", targetId}).out, "OK\n");
    for (int node : {to, from})
        ASSERT_EQ(cluster[node].Cli({"CLUSTER", "SETSLOT", slot, "NODE", targetId}).out, "OK\n");
}

TEST(RedisCluster, ShardChannelsAreWatchedOnTheNodeThatServesTheirSlotAndFollowedWhenItMoves)
{
    RedisCluster cluster;
    const std::vector<std::string> channels = {"orders", "quotes", "{user1}.events"};
    std::vector<std::string> args = {"--attrs"};
    args.insert(args.end(), channels.begin(), channels.end());
    ChildProcess watch(WatchArgs(args), DaemonEnv(cluster[0]));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    const RunResult listed = RunProgram(WatchArgs({"--list"}), DaemonEnv(cluster[1]));
    for (const std::string& channel : channels) {
        EXPECT_NE(listed.out.find("> " + channel + "\n"), std::string::npos) << listed.out;
        ASSERT_NE(shardHolder(cluster, channel), -1) << channel;
        // redis-cli -c follows the daemon to the node that serves the slot.
        for (int n = 1; n <= 3; ++n) {
            const RunResult published = cluster[0].Cli({"-c", "SPUBLISH", channel, channel + " " + std::to_string(n)});
            ASSERT_EQ(published.out, "1\n") << published.err;
        }
        ASSERT_TRUE(watch.WaitForStdout("<" + channel + "> EVENT: channel='" + channel + "' event-id='3'\n")) << watch.Stdout();
    }

    const std::string moving = channels[0];
    const int from = shardHolder(cluster, moving);
    const std::string slot = cluster[0].Cli({"CLUSTER", "KEYSLOT", moving}).out;
    moveSlot(cluster, slot.substr(0, slot.find('\n')), from, (from + 1) % cluster.Size());
    ASSERT_TRUE(WaitUntil([&] { return shardHolder(cluster, moving) == (from + 1) % cluster.Size(); }));
    const RunResult published = cluster[0].Cli({"-c", "SPUBLISH", moving, "moved"});
    ASSERT_EQ(published.out, "1\n") << published.err;
    ASSERT_TRUE(watch.WaitForStdout("-->> data: moved\n")) << watch.Stdout();
    const std::string out = stopped(watch);
    for (const std::string& channel : channels)
        for (int n = 1; n <= 3; ++n)
            EXPECT_NE(out.find("<" + channel + "> EVENT: channel='" + channel + "' event-id='" + std::to_string(n) +
                               "'\n-->> data: " + channel + " " + std::to_string(n) + "\n"),
                      std::string::npos)
                << out;
    EXPECT_NE(out.find("<orders> EVENT: channel='orders' event-id='4'\n-->> data: moved\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("CONNECTION STATE"), std::string::npos) << out;
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(RedisCluster, APublisherOnAnotherNodeCountsAtOnceAndAKilledNodeIsLeftForAnother)
{
    RedisCluster cluster;
    ChildProcess publisher(PublishArgs({"--rate=20", "orders"}), DaemonEnv(cluster[1]));
    // The publisher hears probes on node 1 before the watcher sends its first.
    ASSERT_TRUE(WaitUntil([&] { return cluster[1].Cli({"PUBSUB", "NUMSUB", "_VESK.PROBE"}).out == "_VESK.PROBE\n1\n"; }))
        << cluster[1].Cli({"PUBSUB", "NUMSUB", "_VESK.PROBE"}).out << publisher.Stderr();
    ChildProcess watch(WatchArgs({"orders"}), DaemonEnv(cluster[0]));
    ASSERT_TRUE(watch.WaitForStdout("<orders> PUBLISHER STATE: "));
    ASSERT_TRUE(watch.WaitForStdout("<orders> EVENT: channel='orders' event-id='1'\n")) << watch.Stdout() << watch.Stderr();
    // The probe's PUBLISH on node 0 counts node 0's receivers only: the publisher on node 1 is
    // counted there, so no "NOT CONNECTED" comes first.
    const std::string early = watch.Stdout();
    EXPECT_EQ(early.find("PUBLISHER STATE: "), early.find("PUBLISHER STATE: Connected\n")) << early;

    // The watcher learned the other members when it connected.
    cluster[0].Kill();
    ASSERT_TRUE(watch.WaitForStdout("<orders> CONNECTION STATE: NOT CONNECTED\n"));
    ASSERT_TRUE(watch.WaitForStdout("<orders> CONNECTION STATE: Connected\n"));
    RedisPublish(cluster[2], "orders", "after");
    ASSERT_TRUE(WaitUntil([&] { return watch.Stdout().find("EVENT: channel='orders'", watch.Stdout().find("CONNECTION STATE: Connected")) != std::string::npos; }))
        << watch.Stdout();
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_EQ(ConnectionReports(stopped(watch), "orders"), (std::vector<std::string>{"NOT CONNECTED", "Connected"}));
}

}  // namespace
