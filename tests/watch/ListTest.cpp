// The list command end to end: the real vesk-watch against a real nats-server.

#include <gtest/gtest.h>

#include "WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch 0.28.2\n";

TEST(List, AnEmptyDaemonHasNoChannels)
{
    NatsServer server;
    const RunResult r = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + "Connecting to daemon... OK\nFound 0 channels in daemon\nDone\n");
    EXPECT_EQ(r.err, "");
}

TEST(List, ShowsTheChannelsOfWatchersAndPublishersSortedAndOnce)
{
    NatsServer server;
    ChildProcess watcher(WatchArgs({"zeta", "alpha.*", "zeta"}), DaemonEnv(server));
    ASSERT_TRUE(watcher.WaitForStdout("Subscriptions done"));
    ChildProcess publisher(PublishArgs({"--count=0", "beta", "alpha.one"}), DaemonEnv(server));
    // The publisher announces itself once its presence subscriptions stand.
    ASSERT_TRUE(watcher.WaitForStdout("<alpha.*> PUBLISHER STATE: Connected\n"));

    const RunResult r = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner +
                         "Connecting to daemon... OK\n"
                         "Found 4 channels in daemon\n"
                         "> alpha.*\n"
                         "> alpha.one\n"
                         "> beta\n"
                         "> zeta\n"
                         "Done\n");
}

}  // namespace
