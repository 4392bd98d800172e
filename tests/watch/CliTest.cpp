// The real vesk-watch binary: banner, help, usage errors and exit codes.

#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/NatsServer.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";
const std::string kHint = "Try 'vesk-watch --help' for syntax\n";

RunResult Watch(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv{VESK_WATCH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // No daemon is meant to be reached here: a refused loopback port fails at once.
    std::vector<std::string> environment{"VESK_DAEMON=nats://127.0.0.1:1"};
    environment.insert(environment.end(), env.begin(), env.end());
    return RunProgram(argv, environment);
}

TEST(Cli, HelpPrintsTheBannerAndTheTenLinesAndNothingElse)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--help", "--list"}, {"--attrs", "--help", "x"}}) {
        const RunResult r = Watch(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kBanner +
                             "Syntax:  vesk-watch [--<option> ...] --<command> [<arg> ...]\n"
                             "Commands:\n"
                             "  --help                            Display this message\n"
                             "  --list                            Show a list of all current channels\n"
                             "  --monitor <channel-names>         Monitor the specified channels\n"
                             "\n"
                             "Options:\n"
                             "  --attrs                           Show all event attributes (monitor mode)\n"
                             "\n"
                             "If no --<command> is given, this defaults to --monitor mode\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, UsageErrorsPrintTheBannerThenTheirLinesAndExitOne)
{
    static const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kHint},
        {{"--attrs"}, kHint},
        {{"--attrs", "--attrs"}, kHint},
        {{"--lsit"}, "ERROR: Command '--lsit' not recognised\n" + kHint},
        {{"--attrs", "--verbose", "x"}, "ERROR: Command '--verbose' not recognised\n" + kHint},
        {{"--100%s%n%d"}, "ERROR: Command '--100%s%n%d' not recognised\n" + kHint},
    };
    for (const auto& c : cases) {
        const RunResult r = Watch(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Cli, ARuntimeThatCannotStartPrintsOnlyItsReasonAndExitsTwo)
{
    const RunResult r = Watch({"--help"}, {"KOV_TRACE=vesk watch"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("KOV_TRACE"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST(Cli, AClosedStandardOutputStopsTheProcessBeforeItPrints)
{
    const RunResult r = RunProgram({"/bin/sh", "-c", std::string("exec \"$0\" --help >&-"), VESK_WATCH_BINARY});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

TEST(Cli, NoDaemonListeningFailsTheConnectionAndExitsOne)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"--list"}, {"--monitor", "a"}, {"a"}}) {
        const RunResult r = Watch(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + "Connecting to daemon... FAILED\n");
        EXPECT_EQ(r.err.rfind("Failed to initialise shared connector\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("127.0.0.1:1"), std::string::npos) << "names the daemon: " << r.err;
    }
}

// Before anything else is tried: a note for each name that looks like an option. A lone "--"
// in front says that the names are meant as they stand.
TEST(Cli, NamesThatLookLikeOptionsAreNotedBeforeTheyAreTried)
{
    const std::string oneDash = "' is taken as a channel name; options start with '--' and go before the names\n";
    const std::string afterNames = "' after the channel names is taken as a channel name; options go before the names\n";
    const std::string afterMonitor = "' after --monitor is taken as a channel name; options go before the command\n";
    static const struct {
        std::vector<std::string> args;
        std::string notes;
    } cases[] = {
        {{"-h"}, "vesk-watch: note: '-h" + oneDash},
        {{"--attrs", "-"}, "vesk-watch: note: '-" + oneDash},
        {{"orders.*", "--attrs"}, "vesk-watch: note: '--attrs" + afterNames},
        {{"a", "-v", "b", "--list"}, "vesk-watch: note: '-v" + afterNames + "vesk-watch: note: '--list" + afterNames},
        {{"--monitor", "--attrs", "x"}, "vesk-watch: note: '--attrs" + afterMonitor},
        {{"--monitor", "x", "-%s%n"}, "vesk-watch: note: '-%s%n" + afterNames},
        {{"-\x1b[31m\xe2\x80\xae"}, "vesk-watch: note: '-\\x1B[31m\\u{202E}" + oneDash},
        {{"--", "-h", "--attrs"}, ""},
        {{"orders.*", "prices"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " ...");
        const RunResult r = Watch(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + "Connecting to daemon... FAILED\n");
        EXPECT_EQ(r.err.substr(0, c.notes.size()), c.notes);
        EXPECT_EQ(r.err.find("Failed to initialise shared connector\n"), c.notes.size()) << r.err;
    }
}

TEST(Cli, TracingShowsTheProgramsStepsOnStandardError)
{
    const RunResult r = Watch({"--help"}, {"KOV_TRACE=vesk.watch"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* step : {"Main", "do_main", "do_help"}) EXPECT_NE(r.err.find(step), std::string::npos) << r.err;
}

}  // namespace
