// The monitor command end to end: the real vesk-watch, vesk-publish and nats-server.

#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";

// Both signals must end the watcher in the same way, so the whole scene is played once for each,
// with a fresh server.
TEST(Monitor, ReportsEventsAndPublisherStateUntilTheSignalThenRevokes)
{
    for (int signal : {SIGINT, SIGTERM}) {
        NatsServer server;
        ChildProcess watch(WatchArgs({"--attrs", "demo.*", "other"}), DaemonEnv(server));
        // 'other' is the last name, so once its line is there both names are subscribed and
        // nothing published from now on can be missed.
        ASSERT_TRUE(watch.WaitForStdout("'other' ... Registering sink... OK\n"));
        ASSERT_TRUE(watch.WaitForStdout("<other> PUBLISHER STATE: NOT CONNECTED\n"));

        ChildProcess publisher(
            PublishArgs({"--count=3", "--rate=20", "--attr=Size:XL", "--attr=Colour:blue", "--attr=Colour:red", "demo.a"}),
            DaemonEnv(server));
        EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
        ASSERT_TRUE(watch.WaitForStdout("event-id='demo.a-3'\n"));
        ASSERT_TRUE(watch.WaitForStdout("<demo.*> PUBLISHER STATE: NOT CONNECTED\n"));
        watch.Signal(signal);
        ASSERT_EQ(watch.Wait(), 0);

        const std::string out = watch.Stdout();
        // The start is fixed text and compared whole. What follows depends on when events and
        // state changes arrive, so the checks after it search for pieces.
        EXPECT_EQ(out.rfind(kBanner +
                                "Connecting to daemon... OK\n"
                                "Subscribing to channel 'demo.*' ... Registering sink... OK\n"
                                "Subscribing to channel 'other' ... Registering sink... OK\n"
                                "Subscriptions done, processing events\n",
                            0),
                  0u)
            << out;
        EXPECT_NE(out.find("<demo.*> PUBLISHER STATE: Connected\n"), std::string::npos) << out;
        // The attributes sorted by name, each with its values in the order sent.
        // The publisher's id, then its number of the event, follow the id.
        const std::string first = "<demo.*> EVENT: channel='demo.a' event-id='demo.a-1'\n"
                                  "-->> Colour: blue\n"
                                  "-->> Colour: red\n"
                                  "-->> Size: XL\n"
                                  "-->> Vesk-Event-Id: demo.a-1\n"
                                  "-->> Vesk-Publisher: ";
        const size_t at = out.find(first);
        ASSERT_NE(at, std::string::npos) << out;
        // The publisher's id is not known in advance, so the dump is matched in two parts: up to
        // the label, then from the newline that ends the id. The first part ends with the label
        // and a blank, so a newline found directly at its end would mean an empty id.
        const size_t idEnd = out.find('\n', at + first.size());
        EXPECT_GT(idEnd, at + first.size()) << "an id" << out;
        const std::string rest = "\n-->> Vesk-Sequence: 1\n-->> data: event\n";
        EXPECT_EQ(out.substr(idEnd, rest.size()), rest) << out.substr(at);
        EXPECT_EQ(CountOf(out, "EVENT:"), 3u);
        EXPECT_EQ(out.find("<other> EVENT"), std::string::npos);
        const std::string closing = "\nTermination signal detected.  Revoking subscriptions\nDone\n";
        EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
        EXPECT_EQ(watch.Stderr(), "");
    }
}

TEST(Monitor, WithoutAttrsAnEventIsOneLine)
{
    NatsServer server;
    ChildProcess watch(WatchArgs({"plain"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n"));
    ChildProcess publisher(PublishArgs({"--count=1", "plain"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<plain> EVENT: channel='plain' event-id='plain-1'\n"));
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stdout().find("-->>"), std::string::npos) << watch.Stdout();
}

// Giving no name at all is not a failure, unlike giving names of which none can be watched, which
// ends with exit code 1.
TEST(Monitor, WithoutNamesWaitsForTheSignalAndSucceeds)
{
    NatsServer server;
    ChildProcess watch(WatchArgs({"--monitor"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("Connecting to daemon... OK\n"));
    // The signal may come before the wait has begun. The expected output is the same in that case:
    // the line before the wait is still printed, then the closing.
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stdout(), kBanner +
                                  "Connecting to daemon... OK\n"
                                  "Subscriptions done, processing events\n"
                                  "Termination signal detected.  Revoking subscriptions\n"
                                  "Done\n");
}

// The line before the wait leaves at once, also into a pipe or a file, where standard output
// is fully buffered: with no report to follow, it would otherwise come only at the exit.
TEST(Monitor, TheLineBeforeTheWaitIsFlushed)
{
    NatsServer server;
    ChildProcess watch(WatchArgs({"--monitor"}), DaemonEnv(server));
    // Checked before the signal is sent, since the exit would flush the buffer and hide a missing
    // flush. A failure here does not end the test, so the watcher still gets its signal.
    EXPECT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
}

// Names that the daemon refuses, or that are no channel names at all: when none is left to
// watch, the watcher says so and fails at once instead of waiting for a signal.
TEST(Monitor, WhenEveryNameIsRefusedOrInvalidTheWatcherSaysSoAndFailsAtOnce)
{
    static const struct {
        const char* what;
        std::vector<std::string> names;
        const char* user;  // empty: none
        const char* reason;  // in each name's reason line
        const char* last;    // the last line of standard error
    } kCases[] = {
        {"an invalid name", {"a..b"}, "", "is not a valid channel name",
         "vesk-watch: no channel could be watched: the one given was refused or invalid"},
        {"invalid names", {"a..b", "", "two words"}, "", "is not a valid channel name",
         "vesk-watch: no channel could be watched: every one of the 3 given was refused or invalid"},
        {"a user who may not read them", {"payments.x", "payments.>"}, "reader", "Permissions Violation",
         "vesk-watch: no channel could be watched: every one of the 2 given was refused or invalid"},
    };
    // reader may subscribe only to orders.> and the inboxes, so the daemon refuses the payments
    // names. open has no limits, so in its rows the refusal can come only from the names
    // themselves.
    NatsServer server(
        "authorization {\n"
        "  users = [\n"
        "    { user: reader, password: pw, permissions: { subscribe: { allow: [\"orders.>\", \"_INBOX.>\"] } } }\n"
        "    { user: open, password: pw }\n"
        "  ]\n"
        "}\n");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string user = *c.user != '\0' ? c.user : "open";
        const RunResult r = RunProgram(
            WatchArgs(c.names), {"VESK_DAEMON=nats://" + user + ":pw@127.0.0.1:" + std::to_string(server.Port())}, 30);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The whole output is expected: the connection succeeds, each name fails on its own line,
        // and neither the line before the wait nor "Done" follows.
        std::string out = kBanner + "Connecting to daemon... OK\n";
        for (const std::string& name : c.names) out += "Subscribing to channel '" + name + "' ... FAILED\n";
        EXPECT_EQ(r.out, out);
        const std::vector<std::string> err = Lines(r.err);
        // One reason line per name and then the closing line: three names give 4 lines. Being an
        // ASSERT, it also keeps the loop below from reading beyond err.
        ASSERT_EQ(err.size(), c.names.size() + 1) << r.err;
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_NE(err[i].find(c.reason), std::string::npos) << err[i];
        EXPECT_EQ(err.back(), c.last);
    }
}

// A name that looks like an option is still subscribed to, and standard error notes it.
TEST(Monitor, ANameThatLooksLikeAnOptionIsWatchedWithANote)
{
    NatsServer server;
    // Options start with two dashes, so -h is the first name, and from there on --attrs is a name
    // as well.
    ChildProcess watch(WatchArgs({"-h", "orders.*", "--attrs"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<--attrs> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout() << watch.Stderr();
    // The "--" ends the publisher's options so that -h can be given as its channel. The event
    // carries an attribute, so the watcher would print "-->>" lines if it had taken --attrs as an
    // option.
    ChildProcess publisher(PublishArgs({"--count=1", "--attr=Size:XL", "--", "-h"}), DaemonEnv(server));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<-h> EVENT: channel='-h' event-id='-h-1'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_NE(watch.Stdout().find("Subscribing to channel '-h' ... Registering sink... OK\n"
                                  "Subscribing to channel 'orders.*' ... Registering sink... OK\n"
                                  "Subscribing to channel '--attrs' ... Registering sink... OK\n"),
              std::string::npos)
        << watch.Stdout();
    EXPECT_EQ(watch.Stdout().find("-->>"), std::string::npos) << "--attrs after the names is no option";
    EXPECT_EQ(watch.Stderr(),
              "vesk-watch: note: '-h' is taken as a channel name; options start with '--' and go before the names\n"
              "vesk-watch: note: '--attrs' after the channel names is taken as a channel name; options go before the "
              "names\n");
}

TEST(Monitor, ABadNameFailsOnItsOwnLineAndTheOthersWork)
{
    NatsServer server;
    // The last name contains %s to catch a name that is used as a format string; it must come out
    // unchanged.
    ChildProcess watch(WatchArgs({"a..b", "good", "100%s"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("'100%s' ... Registering sink... OK\n"));
    ChildProcess publisher(PublishArgs({"--count=1", "good"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<good> EVENT: channel='good' event-id='good-1'\n"));
    watch.Signal(SIGTERM);
    // Exit code 0 although one name failed: the other two are still watched.
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_NE(watch.Stdout().find("Subscribing to channel 'a..b' ... FAILED\n"
                                  "Subscribing to channel 'good' ... Registering sink... OK\n"),
              std::string::npos)
        << watch.Stdout();
    const std::vector<std::string> err = Lines(watch.Stderr());
    ASSERT_EQ(err.size(), 1u) << watch.Stderr();
    EXPECT_NE(err[0].find("a..b"), std::string::npos) << err[0];
}

TEST(Monitor, TheSameNameTwiceReportsEachEventForBoth)
{
    NatsServer server;
    ChildProcess watch(WatchArgs({"twice", "twice"}), DaemonEnv(server));
    // WaitForStdout would be content with the first of the two equal lines, so the lines are
    // counted.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "Registering sink... OK\n") == 2; }));
    ChildProcess publisher(PublishArgs({"--count=1", "twice"}), DaemonEnv(server));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "<twice> EVENT: channel='twice' event-id='twice-1'\n") == 2; }));
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
}

// Four publishers send 25000 events each at the same time, 100000 in all. The order is checked for
// each publisher separately, because the interleaving between them is not fixed.
TEST(Monitor, NothingIsLostAndEachPublishersOrderIsKept)
{
    constexpr int kPublishers = 4;
    constexpr int kEach = 25000;
    NatsServer server;
    ChildProcess watch(WatchArgs({"load.*"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n"));
    std::vector<std::unique_ptr<ChildProcess>> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        const std::string channel = "load." + std::to_string(p);
        // The id prefix makes an event id readable as publisher and number: the seventeenth event
        // of publisher 2 is "2:17".
        publishers.push_back(std::make_unique<ChildProcess>(
            PublishArgs({"--count=" + std::to_string(kEach), "--rate=0", "--id=" + std::to_string(p) + ":", channel}),
            DaemonEnv(server)));
    }
    for (auto& publisher : publishers) EXPECT_EQ(publisher->Wait(60), 0) << publisher->Stderr();
    // The watcher may still be reporting after the publishers have exited, so the signal waits for
    // the full count.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), " EVENT: ") == kPublishers * kEach; }, 60))
        << CountOf(watch.Stdout(), " EVENT: ");
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    // Holds the number expected next from each publisher. A lost, repeated or swapped event makes
    // the comparison fail at the first wrong line.
    std::vector<int> next(kPublishers, 1);
    for (const std::string& line : Lines(watch.Stdout())) {
        const size_t at = line.find("event-id='");
        if (at == std::string::npos) continue;
        // The text searched for is 10 characters long, so for "event-id='2:17'" stoi starts at the
        // 2 and stops at the colon. The next line looks for the colon from this position on, past
        // the one in "EVENT:", and reads 17.
        const int publisher = std::stoi(line.substr(at + 10));
        const int sequence = std::stoi(line.substr(line.find(':', at) + 1));
        ASSERT_EQ(sequence, next[publisher]) << line;
        ++next[publisher];
    }
    // After the numbers 1 to 25000 an entry stands at 25001; a smaller value means that the tail
    // is missing.
    for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(next[p], kEach + 1);
}

TEST(Monitor, ASignalWhileSubscribingStillSubscribesEveryNameThenCloses)
{
    // Enough names that the signal, sent once the first is subscribed, should arrive while others
    // are still to come.
    constexpr int kNames = 2000;
    NatsServer server;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("many." + std::to_string(i));
    ChildProcess watch(WatchArgs(names), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("'many.0' ... Registering sink... OK\n"));
    watch.Signal(SIGTERM);
    watch.Signal(SIGTERM);  // a second signal changes nothing
    ASSERT_EQ(watch.Wait(60), 0);
    const std::string out = watch.Stdout();
    EXPECT_EQ(CountOf(out, "Registering sink... OK\n"), size_t(kNames));
    EXPECT_EQ(CountOf(out, "Termination signal detected.  Revoking subscriptions\n"), 1u);
    EXPECT_EQ(out.substr(out.size() - 5), "Done\n");
    const size_t done = out.find("Subscriptions done, processing events\n");
    ASSERT_NE(done, std::string::npos);
    // The last name, many.1999, must be subscribed before the wait is announced, which shows that
    // the signal did not cut the list short. If its line were missing, find would give npos and
    // the check would fail.
    EXPECT_GT(done, out.find("'many." + std::to_string(kNames - 1) + "' ... Registering sink... OK\n"));
}

}  // namespace
