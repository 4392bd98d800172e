// A daemon that stops answering (SIGSTOP) while the watcher subscribes: what the daemon did not
// answer in time is no refusal. Every channel is watched once the daemon answers again, and
// until then each says that it is not; what is watched already goes on being reported.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/watch/WatchE2E.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(StalledDaemon, EveryChannelIsWatchedOnceTheDaemonAnswersAgainAndSaysSoUntilThen)
{
    constexpr int kNames = 2000;
    constexpr int kRuns = 3;
    // Seconds; longer than a check waits (2 s), and than a publisher is kept without a word (3 s)
    // and then asked again for (1 s).
    static const double kStalls[] = {6, 8};
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("ch." + std::to_string(i));
    NatsServer server;
    for (int run = 0; run < kRuns; ++run) {
        for (const double stall : kStalls) {
            SCOPED_TRACE("run " + std::to_string(run) + ", stalled " + std::to_string(stall) + " s");
            // A publisher of a channel watched before the stall: its announcements stop with the
            // daemon, and the watcher tells so while the daemon is still frozen, not held back
            // behind the subscriptions that wait for the daemon.
            ChildProcess publisher(PublishArgs({"--rate=10", "ch.0"}), DaemonEnv(server));
            ChildProcess watch(WatchArgs(names), DaemonEnv(server));
            ASSERT_TRUE(watch.WaitForStdout("'ch.50' ... Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
            server.Pause();
            const Clock::time_point resume =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stall));
            EXPECT_TRUE(watch.WaitForStdout("<ch.0> PUBLISHER STATE: NOT CONNECTED\n", stall)) << Lines(watch.Stdout()).size();
            std::this_thread::sleep_until(resume);
            server.Resume();
            ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n", 60)) << watch.Stderr();
            // Every channel that was not confirmed said so, and says that it is watched once it is.
            ASSERT_TRUE(WaitUntil([&] {
                const std::string out = watch.Stdout();
                return CountOf(out, "CONNECTION STATE: Connected\n") == CountOf(out, "CONNECTION STATE: NOT CONNECTED\n");
            }, 20)) << watch.Stdout();
            ChildProcess late(PublishArgs({"--count=1", "ch.1000", "ch.1999"}), DaemonEnv(server));
            EXPECT_EQ(late.Wait(), 0);
            EXPECT_TRUE(watch.WaitForStdout("<ch.1000> EVENT: channel='ch.1000'")) << watch.Stdout();
            EXPECT_TRUE(watch.WaitForStdout("<ch.1999> EVENT: channel='ch.1999'")) << watch.Stdout();
            watch.Signal(SIGTERM);
            ASSERT_EQ(watch.Wait(), 0) << watch.Stderr();
            const std::string out = watch.Stdout();
            EXPECT_EQ(CountOf(out, "' ... Registering sink... OK\n"), size_t(kNames)) << out;
            EXPECT_EQ(CountOf(out, "FAILED"), 0u) << out;
            EXPECT_GT(CountOf(out, "CONNECTION STATE: NOT CONNECTED\n"), 0u) << "no check waited for the stall";
            for (const std::string& name : names) {
                const std::vector<std::string> reports = ConnectionReports(out, name);
                EXPECT_TRUE(reports.empty() || reports == (std::vector<std::string>{"NOT CONNECTED", "Connected"}))
                    << name << ": " << ::testing::PrintToString(reports);
            }
            EXPECT_EQ(watch.Stderr(), "");
        }
    }
}

}  // namespace
