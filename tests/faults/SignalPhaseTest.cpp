// A termination signal, and a second one, at each phase of the monitor command: each phase
// ends with its own lines. The second signal changes nothing of that end; while reports still
// wait ahead of the first signal's stop, it skips them and says how many.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/faults/SilentListener.h"
#include "tests/watch/WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";
const std::string kClosing = "Termination signal detected.  Revoking subscriptions\nDone\n";

void SignalTwice(ChildProcess& process)
{
    process.Signal(SIGTERM);
    process.Signal(SIGTERM);
}

// Standard error after the further signals of a monitor: nothing, or the one line that counts
// what they skipped, which holds no event when none was published.
void ExpectNothingButTheSkippedCount(const std::string& err, bool published)
{
    if (err.empty()) return;
    const std::vector<std::string> lines = Lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    const SkippedReports skipped = SkippedAtTheSecondSignal(lines[0]);
    EXPECT_GE(skipped.events, 0) << err;
    if (!published) {
        EXPECT_EQ(skipped.events, 0) << err;
    }
}

TEST(SignalPhase, DuringTheConnectionAttemptTheAttemptEndsAsFailedAndTheCommandFails)
{
    SilentListener silent;
    ChildProcess watch(WatchArgs({"never"}), {"VESK_DAEMON=" + silent.Url()});
    ASSERT_TRUE(silent.WaitForClient()) << "the watcher did not try to connect";
    SignalTwice(watch);
    ASSERT_EQ(watch.Wait(20), 1) << watch.Stdout() << watch.Stderr();
    EXPECT_EQ(watch.Stdout(), kBanner + "Connecting to daemon... FAILED\n");
    const std::vector<std::string> err = Lines(watch.Stderr());
    ASSERT_EQ(err.size(), 2u) << watch.Stderr();
    EXPECT_EQ(err[0], "Failed to initialise shared connector");
    EXPECT_NE(err[1].find(silent.Url()), std::string::npos) << "the reason names the daemon: " << err[1];
}

// --list installs no handler: a signal ends it as the signal's default action would.
TEST(SignalPhase, DuringAListTheSignalEndsTheProcessByItsDefaultAction)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SilentListener silent;
        ChildProcess watch(WatchArgs({"--list"}), {"VESK_DAEMON=" + silent.Url()});
        ASSERT_TRUE(silent.WaitForClient()) << "the watcher did not try to connect";
        watch.Signal(signal);
        EXPECT_EQ(watch.Wait(20), 128 + signal) << watch.Stdout() << watch.Stderr();
    }
}

TEST(SignalPhase, WhileSubscribingTenThousandNamesEveryNameIsStillSubscribed)
{
    constexpr int kNames = 10000;
    NatsServer server;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("phase." + std::to_string(i));
    ChildProcess watch(WatchArgs(names), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("'phase.0' ... Registering sink... OK\n")) << watch.Stdout();
    SignalTwice(watch);
    ASSERT_EQ(watch.Wait(120), 0) << watch.Stderr();

    const std::string out = watch.Stdout();
    size_t at = out.find("Connecting to daemon... OK\n");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 200);
    for (const std::string& name : names) {
        const std::string line = "Subscribing to channel '" + name + "' ... Registering sink... OK\n";
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << "no line, or out of order, for " << name;
    }
    const size_t done = out.find("Subscriptions done, processing events\n", at);
    ASSERT_NE(done, std::string::npos);
    EXPECT_EQ(CountOf(out, "Termination signal detected."), 1u);
    EXPECT_EQ(out.substr(out.size() - kClosing.size()), kClosing);
    ExpectNothingButTheSkippedCount(watch.Stderr(), false);
}

TEST(SignalPhase, DuringABurstOfEventsTheReportsStopWholeAndInOrder)
{
    NatsServer server;
    ChildProcess watch(WatchArgs({"burst"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n"));
    ChildProcess publisher(PublishArgs({"--count=1000000", "--rate=0", "--id=b:", "burst"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("event-id='b:1000'\n")) << watch.Stdout().substr(0, 2000);
    SignalTwice(watch);
    ASSERT_EQ(watch.Wait(60), 0) << watch.Stderr();
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(60), 0) << publisher.Stderr();

    const std::string out = watch.Stdout();
    ASSERT_GE(out.size(), kClosing.size());
    EXPECT_EQ(out.substr(out.size() - kClosing.size()), kClosing);
    EXPECT_EQ(CountOf(out, "Termination signal detected."), 1u);
    // Every report before the closing lines is whole, and the events came without a gap.
    int next = 1;
    for (const std::string& line : Lines(out.substr(0, out.size() - kClosing.size()))) {
        if (line.rfind("<burst> EVENT: ", 0) == 0) {
            ASSERT_EQ(line, "<burst> EVENT: channel='burst' event-id='b:" + std::to_string(next) + "'");
            ++next;
        }
    }
    EXPECT_GT(next, 1000);
    ExpectNothingButTheSkippedCount(watch.Stderr(), true);
}

// The revocation of thousands of subscriptions, and the release of the connection after it,
// take a while. Further signals, from a moment after the first until the process has ended,
// reach each step of that end, also the one after the handler has been removed: none of them
// changes the end. (Those that come while the channels' first publisher states still wait
// skip those reports.)
TEST(SignalPhase, FurtherSignalsUntilTheEndChangeNothing)
{
    constexpr int kNames = 2000;
    constexpr int kRuns = 30;
    static const struct {
        int first;
        int further;
        int delayMs;  // from the first signal to the first further one
    } kCases[] = {
        {SIGTERM, SIGTERM, 0}, {SIGTERM, SIGINT, 0},  {SIGINT, SIGTERM, 5},
        {SIGTERM, SIGINT, 20}, {SIGINT, SIGINT, 50}, {SIGTERM, SIGTERM, 100},
    };
    NatsServer server;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("end." + std::to_string(i));
    const std::string lastSubscribed = "'" + names.back() + "' ... Registering sink... OK\n";

    for (int run = 0; run < kRuns; ++run) {
        const auto& c = kCases[run % std::size(kCases)];
        SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(c.first) + ", then " +
                     std::to_string(c.further) + " from " + std::to_string(c.delayMs) + " ms on");
        ChildProcess watch(WatchArgs(names), DaemonEnv(server));
        ASSERT_TRUE(watch.WaitForStdout(lastSubscribed, 60)) << watch.Stderr();

        watch.Signal(c.first);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));  // the case's moment, on purpose
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int exitCode = -1;
        while ((exitCode = watch.Wait(0)) == -1 && std::chrono::steady_clock::now() < deadline) {
            watch.Signal(c.further);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the further signals' rate
        }
        ASSERT_EQ(exitCode, 0) << watch.Stderr();
        const std::string out = watch.Stdout();
        EXPECT_EQ(CountOf(out, "Termination signal detected."), 1u);
        ASSERT_GE(out.size(), kClosing.size());
        EXPECT_EQ(out.substr(out.size() - kClosing.size()), kClosing);
        ExpectNothingButTheSkippedCount(watch.Stderr(), false);
    }
}

}  // namespace
