// --count and --timeout end to end: how the monitor ends, and the exit code that tells a
// script whether the events came; and the values that are refused before any connection.

#include <gtest/gtest.h>

#include <csignal>

#include "WatchE2E.h"

namespace {

// The tests compare this as a suffix, so anything printed after "Done" fails them too.
const std::string kClosing = "Termination signal detected.  Revoking subscriptions\nDone\n";

// Each row starts a server and a watcher of its own, so no event or publisher state carries over
// to the next row. With --count the exit code is 0 only if that many events came; with --timeout
// alone one event is enough; with neither, a signal gives 0 even if nothing came.
TEST(EndOptions, ExitCodeSaysWhetherTheEventsCame)
{
    static const struct {
        const char* what;
        // A row in JSON must name --json first, since the loop looks for it only in args[0].
        std::vector<std::string> options;
        int published;  // events published once the watcher is subscribed
        bool signal;    // SIGTERM once they were reported, or once the watcher waits
        int exitCode;
        size_t reported;
    } cases[] = {
        {"count reached", {"--count=3"}, 3, false, 0, 3},
        {"count reached, later events not reported", {"--count=2"}, 5, false, 0, 2},
        {"count reached before the timeout", {"--count=2", "--timeout=60s"}, 2, false, 0, 2},
        {"count not reached by the timeout", {"--count=3", "--timeout=1s"}, 2, false, 1, 2},
        {"count not reached by a signal", {"--count=5"}, 1, true, 1, 1},
        {"timeout with no event", {"--timeout=300ms"}, 0, false, 1, 0},
        {"timeout after one event", {"--timeout=1s"}, 1, false, 0, 1},
        {"timeout after several events", {"--timeout=1s"}, 4, false, 0, 4},
        {"signal before the timeout, one event", {"--timeout=60s"}, 1, true, 0, 1},
        {"signal before the timeout, no event", {"--timeout=60s"}, 0, true, 1, 0},
        {"neither, a signal with no event", {}, 0, true, 0, 0},
        {"in JSON", {"--json", "--count=2"}, 2, false, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NatsServer server;
        std::vector<std::string> args = c.options;
        args.push_back("end.test");
        const bool json = args[0] == "--json";
        ChildProcess watch(WatchArgs(args), DaemonEnv(server));
        // With --json the progress lines go to standard error and the events to standard output,
        // so the stream to wait on depends on the mode.
        const auto waitForOutput = [&](const std::string& text) {
            return json ? watch.WaitForStderr(text) : watch.WaitForStdout(text);
        };
        // Publishing has to wait for this line: core NATS delivers only to subscriptions that
        // already stand, so an earlier event would be lost and the counts below would be off.
        ASSERT_TRUE(waitForOutput("Subscriptions done, processing events\n")) << watch.Stdout() << watch.Stderr();
        if (c.published > 0) {
            ChildProcess publisher(PublishArgs({"--count=" + std::to_string(c.published), "--rate=0", "end.test"}),
                                   DaemonEnv(server));
            EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
        }
        if (c.signal) {
            // For one published event this is "event-id='end.test-1'\n". Waiting for it keeps
            // SIGTERM from overtaking an event that the row expects to be reported.
            const std::string last = "event-id='end.test-" + std::to_string(c.published) + "'\n";
            if (c.published > 0) {
                ASSERT_TRUE(watch.WaitForStdout(last)) << watch.Stdout();
            }
            // With no event published, this report is the sign that the watcher is up and waiting.
            // These waits read standard output directly, so a row with a signal cannot be a JSON
            // row.
            ASSERT_TRUE(watch.WaitForStdout("PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout();
            watch.Signal(SIGTERM);
        }
        EXPECT_EQ(watch.Wait(90), c.exitCode) << watch.Stdout() << watch.Stderr();
        const std::string out = watch.Stdout();
        EXPECT_EQ(CountOf(out, json ? "\"type\":\"event\"" : " EVENT: "), c.reported) << out;
        const std::string closing = json ? watch.Stderr() : out;
        // If the output were shorter than the closing text, the substr below would start at a
        // wrapped-around position and throw.
        ASSERT_GE(closing.size(), kClosing.size()) << closing;
        EXPECT_EQ(closing.substr(closing.size() - kClosing.size()), kClosing) << closing;
        if (json) {
            EXPECT_EQ(out.find("Done"), std::string::npos) << out;
        }
    }
}

// The values all lie near 0.3 seconds: 0.005m is 300 ms, 0.0001h is 360 ms, .25 is 250 ms, and a
// bare 0.3 counts as seconds.
TEST(EndOptions, EveryFormOfADurationIsReadAsTheTimeItSays)
{
    // Each ends the watcher with no event, so with exit code 1; a form not read would end it
    // at once with an error instead, and a unit read wrong would outlast the test's wait.
    for (const char* value : {"300ms", "0.3", "0.3s", "0.005m", "0.0001h", ".25"}) {
        SCOPED_TRACE(value);
        NatsServer server;
        const RunResult r = RunProgram(WatchArgs({std::string("--timeout=") + value, "quiet"}), DaemonEnv(server), 20);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // Matching both lines as one piece shows that the first state report comes directly after
        // the line before the wait.
        EXPECT_NE(r.out.find("Subscriptions done, processing events\n" + std::string("<quiet> PUBLISHER STATE")),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - kClosing.size()), kClosing) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(EndOptions, AMissingOrBadValueIsRefusedBeforeConnecting)
{
    // "+1" and a leading blank are refused although strtol would accept both. The long number does
    // not fit in 64 bits, and 1e400 exceeds a double. The range is tried from just outside: 0.1ms
    // is below 1 ms, and 2401h is one hour more than 100 days (2400h).
    static const struct {
        const char* argument;
        const char* error;
    } cases[] = {
        {"--count", "ERROR: Option '--count' needs a value: --count=N\n"},
        {"--count=", "ERROR: Option '--count' needs a value: --count=N\n"},
        {"--count=0", "ERROR: Bad value '0' for option '--count': a whole number of events from 1 is wanted"},
        {"--count=-1", "ERROR: Bad value '-1' for option '--count'"},
        {"--count=+1", "ERROR: Bad value '+1' for option '--count'"},
        {"--count=1x", "ERROR: Bad value '1x' for option '--count'"},
        {"--count= 1", "ERROR: Bad value ' 1' for option '--count'"},
        {"--count=99999999999999999999999", "ERROR: Bad value '99999999999999999999999' for option '--count'"},
        {"--count=\x1b[2J", "ERROR: Bad value '\\x1B[2J' for option '--count'"},
        {"--timeout", "ERROR: Option '--timeout' needs a value: --timeout=DURATION (500ms, 10s, 2m, 1h; a bare number is seconds)\n"},
        {"--timeout=0", "ERROR: Bad value '0' for option '--timeout': a time from 1 ms to 100 days is wanted"},
        {"--timeout=0.1ms", "ERROR: Bad value '0.1ms' for option '--timeout'"},
        {"--timeout=-1s", "ERROR: Bad value '-1s' for option '--timeout'"},
        {"--timeout=5q", "ERROR: Bad value '5q' for option '--timeout'"},
        {"--timeout=10 s", "ERROR: Bad value '10 s' for option '--timeout'"},
        {"--timeout=1S", "ERROR: Bad value '1S' for option '--timeout'"},
        {"--timeout=101d", "ERROR: Bad value '101d' for option '--timeout'"},
        {"--timeout=2401h", "ERROR: Bad value '2401h' for option '--timeout'"},
        {"--timeout=1e400", "ERROR: Bad value '1e400' for option '--timeout'"},
        {"--timeout=nan", "ERROR: Bad value 'nan' for option '--timeout'"},
        {"--timeout=inf", "ERROR: Bad value 'inf' for option '--timeout'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // A daemon that is not there: the refusal must come before any attempt to reach it.
        const RunResult r = RunProgram(WatchArgs({c.argument, "chan"}), {"VESK_DAEMON=nats://127.0.0.1:1"});
        EXPECT_EQ(r.exitCode, 1);
        // The banner and nothing else: an attempt to connect would have added the "Connecting to
        // daemon..." line.
        EXPECT_EQ(r.out, "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n");
        // rfind from position 0 can match only there, so this tests how the text starts; a row may
        // leave the rest of the message open.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nTry 'vesk-watch --help' for syntax\n"), std::string::npos) << r.err;
    }
}

}  // namespace
