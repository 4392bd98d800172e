// vesk-watch writing into a pipe whose reader goes away, or reads slowly, or into output that
// takes nothing more.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/TempDir.h"
#include "tests/watch/WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";

// The resident set size of process `pid` in kB, from /proc; -1 when unknown.
long ResidentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The resident size of `pid` once it has not changed for a second (at most `seconds`).
long SteadyResidentKilobytes(pid_t pid, double seconds)
{
    long last = ResidentKilobytes(pid);
    int unchanged = 0;
    WaitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sampling period
        const long now = ResidentKilobytes(pid);
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
        return unchanged >= 10;
    }, seconds);
    return last;
}

// Reads the events of `channel`, published with ids "s:1", "s:2", ..., a few kilobytes at a
// time; the number of them read in order before the first gap or the end of the stream.
int ReadEventsSlowly(ChildProcess& watch, const std::string& channel, int events)
{
    int next = 1;
    size_t lineStart = watch.Output().size();
    const std::string prefix = "<" + channel + "> EVENT: ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (next <= events && std::chrono::steady_clock::now() < deadline) {
        if (watch.Read(4096, 5) == 0) break;
        const std::string& out = watch.Output();
        for (size_t end = out.find('\n', lineStart); end != std::string::npos; end = out.find('\n', lineStart)) {
            const std::string line = out.substr(lineStart, end - lineStart);
            lineStart = end + 1;
            if (line.rfind(prefix, 0) != 0) continue;
            if (line != prefix + "channel='" + channel + "' event-id='s:" + std::to_string(next) + "'") return next - 1;
            ++next;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the slow reader's pace
    }
    return next - 1;
}

// Whether `signal`, sent to process `pid`, still waits to be taken: with the runtime's signal
// thread busy, a second one of the same kind would merge into it.
bool SignalPending(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// Sends `signal` and waits until the watcher has taken it.
void SignalAndWaitUntilTaken(ChildProcess& watch, int signal)
{
    watch.Signal(signal);
    EXPECT_TRUE(WaitUntil([&] { return !SignalPending(watch.Pid(), signal); }, 10)) << "signal " << signal << " not taken";
}

// `args` run through /bin/sh with `script`, which runs "$0" "$@" (the watcher and `args`);
// $DIR names a private directory.
ChildProcess WatchInShell(const std::string& script, const std::vector<std::string>& args, const TempDir& dir,
                          const NatsServer& server)
{
    std::vector<std::string> argv{"/bin/sh", "-c", script, VESK_WATCH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, {"VESK_DAEMON=" + server.Url(), "DIR=" + dir.Path()});
}

// Whatever the command, and whether the output refuses the first write or a later one: one
// line on standard error names the failure, and the command fails. A monitor ends by itself,
// revoking its subscriptions as after a signal.
TEST(OutputPipe, AFailedWriteIsReportedAndFailsTheCommand)
{
    static const struct {
        const char* what;
        std::vector<std::string> args;
        const char* script;
        const char* reason;
        const char* written;  // what $DIR/out holds from the start, when the case writes it
    } kCases[] = {
        {"--help into /dev/full", {"--help"}, "exec \"$0\" \"$@\" >/dev/full", "No space left on device", nullptr},
        {"--list into /dev/full", {"--list"}, "exec \"$0\" \"$@\" >/dev/full", "No space left on device", nullptr},
        {"monitoring into /dev/full", {"unwritable"}, "exec \"$0\" \"$@\" >/dev/full", "No space left on device", nullptr},
        // The file takes the first few kilobytes, then refuses the rest while events arrive.
        {"monitoring into a file that reaches its size limit", {"unwritable"},
         "ulimit -f 16; trap '' XFSZ; exec \"$0\" \"$@\" >\"$DIR/out\"", "File too large",
         "Connecting to daemon... OK\nSubscribing to channel 'unwritable' ... Registering sink... OK\n"},
    };
    NatsServer server;
    ChildProcess publisher(PublishArgs({"--rate=2000", "unwritable"}), DaemonEnv(server));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ChildProcess watch = WatchInShell(c.script, c.args, dir, server);
        EXPECT_EQ(watch.Wait(30), 1) << watch.Stderr();
        EXPECT_EQ(watch.Stderr(), std::string("vesk-watch: cannot write to standard output: ") + c.reason + "\n");
        if (c.written != nullptr) {
            std::ifstream file(dir.Path() + "/out");
            const std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(out.substr(0, kBanner.size() + strlen(c.written)), kBanner + c.written);
            EXPECT_NE(out.find("<unwritable> EVENT: channel='unwritable'"), std::string::npos) << out;
        }
    }
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
}

// A reader that is gone before the first write: the watcher ends as SIGPIPE ends any tool in a
// pipeline, with nothing on standard error, whatever the command.
TEST(OutputPipe, AReaderGoneBeforeTheFirstWriteEndsTheWatcherAsSigpipeWould)
{
    // The right side closes its end of the pipe, then lets the left side start the watcher.
    const std::string script =
        "mkfifo \"$DIR/gone\"; "
        "{ read _ <\"$DIR/gone\"; \"$0\" \"$@\"; echo \"watch exit $?\" >&2; } | { exec 0<&-; echo >\"$DIR/gone\"; }";
    NatsServer server;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--list"}, {"gone"}}) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        ChildProcess watch = WatchInShell(script, args, dir, server);
        ASSERT_EQ(watch.Wait(30), 0) << watch.Stderr();
        EXPECT_EQ(watch.Stderr(), "watch exit " + std::to_string(128 + SIGPIPE) + "\n");
    }
}

TEST(OutputPipe, AWatcherWhoseReaderIsGoneEndsPromptlyAndQuietly)
{
    NatsServer server;
    // The watcher runs in the background of the pipeline's left side, so that the shell can
    // tell its process id and its exit code on standard error.
    const std::string script =
        "{ \"$0\" \"$1\" & echo \"watch pid $!\" >&2; wait $!; echo \"watch exit $?\" >&2; } | head -n 3";
    ChildProcess pipeline({"/bin/sh", "-c", script, VESK_WATCH_BINARY, "gone"}, DaemonEnv(server));
    ASSERT_TRUE(pipeline.WaitForStderr("\n")) << pipeline.Stderr();
    const pid_t watcher = std::stoi(pipeline.Stderr().substr(pipeline.Stderr().find("watch pid ") + 10));
    ASSERT_TRUE(pipeline.WaitForStdout("Registering sink... OK\n")) << pipeline.Stdout();
    // A flood with an end: a watcher that outlived its reader would otherwise queue without
    // bound.
    ChildProcess flood(PublishArgs({"--count=100000", "--rate=0", "gone"}), DaemonEnv(server));

    const int exitCode = pipeline.Wait(10);
    if (exitCode == -1 && pipeline.Stderr().find("watch exit") == std::string::npos) {
        kill(watcher, SIGKILL);  // not reaped yet, so the id is still the watcher's
        pipeline.Wait();
    }
    EXPECT_EQ(exitCode, 0) << "the pipeline did not end: the watcher outlived its reader";
    EXPECT_EQ(pipeline.Stdout(), kBanner + "Connecting to daemon... OK\nSubscribing to channel 'gone' ... Registering sink... OK\n");
    std::vector<std::string> errors;
    for (const std::string& line : Lines(pipeline.Stderr())) {
        if (line.rfind("watch exit ", 0) == 0) {
            RecordProperty("watch_exit_code", line.substr(11));
            std::printf("the watcher ended with exit code %s\n", line.substr(11).c_str());
        } else if (line.rfind("watch pid ", 0) != 0) {
            errors.push_back(line);
        }
    }
    EXPECT_LE(errors.size(), 1u) << pipeline.Stderr();
    EXPECT_EQ(flood.Wait(), 0) << flood.Stderr();
}

TEST(OutputPipe, ASlowReaderLosesNoEventAndTheBacklogGrowsWithTheQueuedEvents)
{
    constexpr int kEvents = 200000;
    NatsServer server;
    ChildProcess watch(WatchArgs({"slow"}), DaemonEnv(server), ChildProcess::StdoutPipe::Held);
    ASSERT_TRUE(watch.ReadUntil("<slow> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Output() << watch.Stderr();
    const long idleKilobytes = ResidentKilobytes(watch.Pid());

    // Nobody reads while the events arrive: the pipe fills, and the rest waits in the watcher.
    ChildProcess publisher(PublishArgs({"--count=" + std::to_string(kEvents), "--rate=0", "--id=s:", "slow"}), DaemonEnv(server));
    ASSERT_EQ(publisher.Wait(60), 0) << publisher.Stderr();
    const long backlogKilobytes = SteadyResidentKilobytes(watch.Pid(), 30);
    const std::string sample = "<slow> EVENT: channel='slow' event-id='s:100000'\n";
    const size_t inPipe = watch.BytesWaiting() / sample.size();
    const double perEvent = (backlogKilobytes - idleKilobytes) * 1024.0 / (kEvents - inPipe);
    RecordProperty("idle_rss_kb", std::to_string(idleKilobytes));
    RecordProperty("backlog_rss_kb", std::to_string(backlogKilobytes));
    RecordProperty("bytes_per_queued_event", std::to_string(static_cast<long>(perEvent)));
    std::printf("VmRSS %ld kB idle, %ld kB with %zu events queued: %.0f bytes per queued event\n",
                idleKilobytes, backlogKilobytes, kEvents - inPipe, perEvent);

    // Then a slow reader: a few kilobytes at a time, every event in order and none missing.
    EXPECT_EQ(ReadEventsSlowly(watch, "slow", kEvents), kEvents) << "events reported in order before the first gap";
    // Drained, the backlog's memory goes back to the system within a few ticks of the presence
    // clock (a sanitizer's allocator keeps freed memory in quarantine).
    if (!kSanitized) {
        const long drainedLimit = idleKilobytes + (backlogKilobytes - idleKilobytes) / 4;
        EXPECT_TRUE(WaitUntil([&] { return ResidentKilobytes(watch.Pid()) < drainedLimit; }, 5))
            << ResidentKilobytes(watch.Pid()) << " kB resident once drained, against " << idleKilobytes << " kB idle and "
            << backlogKilobytes << " kB with the backlog";
    }

    watch.Signal(SIGTERM);
    EXPECT_TRUE(watch.ReadUntil("Termination signal detected.  Revoking subscriptions\nDone\n", 30));
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), "");
}


// The watcher takes in what the daemon sends while its output is stalled, so a daemon with a
// short write deadline (two seconds here) never cuts it off; a backlog within
// VESK_MAX_BACKLOG is kept whole.
TEST(OutputPipe, AStallLongerThanTheDaemonsWriteDeadlineLosesNothing)
{
    constexpr int kEvents = 300000;
    NatsServer server("write_deadline: \"2s\"\n");
    ChildProcess watch(WatchArgs({"stall"}), DaemonEnv(server), ChildProcess::StdoutPipe::Held);
    ASSERT_TRUE(watch.ReadUntil("<stall> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Output() << watch.Stderr();

    ChildProcess publisher(PublishArgs({"--count=" + std::to_string(kEvents), "--rate=0", "--id=s:", "stall"}),
                           DaemonEnv(server));
    ASSERT_EQ(publisher.Wait(60), 0) << publisher.Stderr();
    std::this_thread::sleep_for(std::chrono::seconds(4));  // the stall, twice the write deadline

    EXPECT_EQ(ReadEventsSlowly(watch, "stall", kEvents), kEvents) << "events reported in order before the first gap";
    EXPECT_EQ(watch.Output().find("CONNECTION STATE"), std::string::npos) << "the daemon cut the watcher off";
    watch.Signal(SIGTERM);
    EXPECT_TRUE(watch.ReadUntil("Termination signal detected.  Revoking subscriptions\nDone\n", 30));
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), "");
}

// Output held back, a backlog behind it, and a termination signal: the backlog ahead of the
// signal is still printed, however long the reader takes. A second signal while that goes on
// skips what still waits: the closing lines follow at once, standard error says how many
// events were skipped, and the command succeeds. Every event is either printed, in order, or
// counted as skipped.
TEST(OutputPipe, ASecondSignalWhileTheBacklogDrainsSkipsTheRestAndSaysHowMany)
{
    constexpr int kEvents = 50000;
    constexpr int kRuns = 12;
    static const struct {
        int first;
        int second;  // 0: none
    } kCases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGTERM, 0}, {SIGINT, 0}};
    const std::string closing = "Termination signal detected.  Revoking subscriptions\nDone\n";
    NatsServer server;
    for (int run = 0; run < kRuns; ++run) {
        const auto& c = kCases[run % std::size(kCases)];
        SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(c.first) + ", then " +
                     std::to_string(c.second));
        ChildProcess watch(WatchArgs({"backlog"}), DaemonEnv(server), ChildProcess::StdoutPipe::Held);
        ASSERT_TRUE(watch.ReadUntil("<backlog> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Output() << watch.Stderr();
        ChildProcess publisher(PublishArgs({"--count=" + std::to_string(kEvents), "--rate=0", "--id=k:", "backlog"}),
                               DaemonEnv(server));
        ASSERT_EQ(publisher.Wait(60), 0) << publisher.Stderr();
        SteadyResidentKilobytes(watch.Pid(), 30);  // every event taken in, ahead of the signal

        SignalAndWaitUntilTaken(watch, c.first);
        // A slow reader for a while: the backlog still comes out, event after event.
        const size_t before = CountOf(watch.Output(), " EVENT: ");
        for (int i = 0; i < 50; ++i) {
            watch.Read(2048, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the slow reader's pace
        }
        EXPECT_GT(CountOf(watch.Output(), " EVENT: "), before) << "the first signal ended the backlog";
        if (c.second != 0) SignalAndWaitUntilTaken(watch, c.second);
        EXPECT_TRUE(watch.ReadUntil(closing, 60)) << watch.Stderr();
        ASSERT_EQ(watch.Wait(30), 0) << watch.Stderr();

        const std::string out = watch.Output();
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), closing.size())), closing);
        int printed = 0;
        for (const std::string& line : Lines(out.substr(0, out.size() - std::min(out.size(), closing.size())))) {
            if (line.rfind("<backlog> EVENT: ", 0) != 0) continue;
            ASSERT_EQ(line, "<backlog> EVENT: channel='backlog' event-id='k:" + std::to_string(printed + 1) + "'");
            ++printed;
        }
        const std::vector<std::string> err = Lines(watch.Stderr());
        if (c.second == 0) {
            EXPECT_EQ(printed, kEvents);
            EXPECT_EQ(watch.Stderr(), "");
            continue;
        }
        ASSERT_EQ(err.size(), 1u) << watch.Stderr();
        const SkippedReports skipped = SkippedAtTheSecondSignal(err[0]);
        ASSERT_GT(skipped.events, 0) << err[0];
        EXPECT_LE(skipped.stateReports, 2) << "the publisher's arrival and departure at most: " << err[0];
        EXPECT_EQ(printed + skipped.events, kEvents) << printed << " printed, " << err[0];
    }
}

}  // namespace
