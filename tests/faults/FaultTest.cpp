// Faults that a running vesk-watch must survive: its daemon going away and coming back, a
// cluster member dying under it, publishers crashing or stopping.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iterator>

#include "tests/watch/WatchE2E.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kClosing = "Termination signal detected.  Revoking subscriptions\nDone\n";

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(DaemonFault, ARestartIsReportedPerSubscriptionAndEventsFlowAfterIt)
{
    NatsServer server;
    ChildProcess watch(WatchArgs({"restart.a", "restart.*"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("'restart.*' ... Registering sink... OK\n")) << watch.Stdout();

    server.Restart();
    for (const std::string channel : {"restart.a", "restart.*"}) {
        ASSERT_TRUE(watch.WaitForStdout("<" + channel + "> CONNECTION STATE: Connected\n")) << watch.Stdout();
    }
    ChildProcess publisher(PublishArgs({"--count=1", "restart.a"}), DaemonEnv(server));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<restart.a> EVENT: channel='restart.a' event-id='restart.a-1'\n")) << watch.Stdout();
    ASSERT_TRUE(watch.WaitForStdout("<restart.*> EVENT: channel='restart.a' event-id='restart.a-1'\n")) << watch.Stdout();

    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    for (const std::string channel : {"restart.a", "restart.*"}) {
        EXPECT_EQ(ConnectionReports(out, channel), (std::vector<std::string>{"NOT CONNECTED", "Connected"}))
            << channel << "\n" << out;
    }
    EXPECT_TRUE(EndsWith(out, "\n" + kClosing)) << out;
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(DaemonFault, AfterARestartTheWatcherOfManyChannelsStillHearsTheirPublishers)
{
    // Beyond the first few, the channels hear their publishers through one shared subscription,
    // which must come back with the connection as each channel's own does.
    NatsServer server;
    std::vector<std::string> channels;
    for (int i = 1; i <= 24; ++i) channels.push_back("many." + std::to_string(i));
    ChildProcess watch(WatchArgs(channels), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stdout() << watch.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<many.24> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout();

    server.Restart();
    ASSERT_TRUE(watch.WaitForStdout("<many.24> CONNECTION STATE: Connected\n")) << watch.Stdout();
    for (const std::string channel : {"many.2", "many.23"}) {
        ChildProcess publisher(PublishArgs({"--rate=20", channel}), DaemonEnv(server));
        EXPECT_TRUE(watch.WaitForStdout("<" + channel + "> PUBLISHER STATE: Connected\n")) << watch.Stdout();
        publisher.Signal(SIGTERM);
        EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
        EXPECT_TRUE(watch.WaitForStdout("<" + channel + "> PUBLISHER STATE: NOT CONNECTED\n", 5)) << watch.Stdout();
    }
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(DaemonFault, TheWatcherOfOneClusterMemberFailsOverWhenItDies)
{
    NatsCluster cluster(3);
    // Only the first member is named: the others are known from the cluster's announcements.
    const std::vector<std::string> onlyFirst{"VESK_DAEMON=" + cluster.Url(0)};
    const std::vector<std::string> viaThird{"VESK_DAEMON=" + cluster.Url(2)};
    ChildProcess watch(WatchArgs({"failover"}), onlyFirst);
    ASSERT_TRUE(watch.WaitForStdout("<failover> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout();

    cluster[0].Kill();
    ASSERT_TRUE(watch.WaitForStdout("<failover> CONNECTION STATE: Connected\n")) << watch.Stdout();

    // The publisher's presence coming through proves that the third member routes the
    // watcher's interest; then every event must arrive.
    ChildProcess presence(PublishArgs({"--count=0", "failover"}), viaThird);
    ASSERT_TRUE(watch.WaitForStdout("<failover> PUBLISHER STATE: Connected\n")) << watch.Stdout();
    ChildProcess publisher(PublishArgs({"--count=3", "--rate=0", "--id=c:", "failover"}), viaThird);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<failover> EVENT: channel='failover' event-id='c:3'\n")) << watch.Stdout();
    presence.Signal(SIGTERM);
    EXPECT_EQ(presence.Wait(), 0) << presence.Stderr();

    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    EXPECT_EQ(ConnectionReports(out, "failover"), (std::vector<std::string>{"NOT CONNECTED", "Connected"})) << out;
    EXPECT_EQ(CountOf(out, "<failover> EVENT: "), 3u) << out;
    EXPECT_TRUE(EndsWith(out, "\n" + kClosing)) << out;
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(PublisherFault, ACrashedPublisherIsReportedGoneAfterItsSilenceACleanStopAtOnce)
{
    static const struct {
        const char* how;
        int signal;
        const char* property;
    } cases[] = {{"kill -9", SIGKILL, "kill9_to_not_connected_ms"}, {"SIGTERM", SIGTERM, "sigterm_to_not_connected_ms"}};
    NatsServer server;
    ChildProcess watch(WatchArgs({"crash"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<crash> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout();
    // Each round adds one "Connected" and one "NOT CONNECTED" to the first "NOT CONNECTED".
    for (size_t round = 1; round <= std::size(cases); ++round) {
        const auto& c = cases[round - 1];
        ChildProcess publisher(PublishArgs({"--count=0", "crash"}), DaemonEnv(server));
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "<crash> PUBLISHER STATE: Connected\n") == round; }))
            << c.how << "\n" << watch.Stdout();

        const Clock::time_point stopped = Clock::now();
        publisher.Signal(c.signal);
        EXPECT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "<crash> PUBLISHER STATE: NOT CONNECTED\n") == round + 1; }))
            << c.how << "\n" << watch.Stdout();
        const long long latency = MillisecondsSince(stopped);
        RecordProperty(c.property, std::to_string(latency));
        std::printf("publisher stopped by %s: NOT CONNECTED after %lld ms\n", c.how, latency);
        EXPECT_EQ(publisher.Wait(), c.signal == SIGKILL ? 128 + SIGKILL : 0) << publisher.Stderr();
    }
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), "");
}

}  // namespace
