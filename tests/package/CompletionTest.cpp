// The bash completion of both programs as bash runs it: the script sourced, its completion
// function called with the words of a command line, COMPREPLY read back. The channels come
// from the real vesk-watch --list against a real nats-server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/faults/SilentListener.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NatsServer.h"
#include "tests/watch/WatchE2E.h"

namespace {

// Calls the function that the script registered for the command of the words ($2...), as bash
// calls it on Tab with the cursor at the end of the last word, and prints COMPREPLY one entry a
// line, after "nospace" when the function asked bash not to add a space. compopt stands in
// for the builtin, which works only while bash completes a line typed at its prompt.
const char kDriver[] = R"(source "$1" || exit
shift
compopt() { [[ $* == "-o nospace" ]] && echo nospace; }
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
# The line as typed: the words that bash cut at `=` or `:` (COMP_WORDBREAKS) stand without
# blanks between them and their neighbours, as in `--count=5` and `orders:new`.
COMP_LINE=$1 last=
for word in "${COMP_WORDS[@]:1}"; do
    if [[ $word == [=:] || $last == [=:] ]]; then COMP_LINE+=$word; else COMP_LINE+=" $word"; fi
    last=$word
done
COMP_POINT=${#COMP_LINE}
registration=$(complete -p "$1") || exit
function=${registration#*-F }
function=${function%% *}
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)";

// The option that a line of --help starts with ("  --list   Show ..." gives "--list",
// "  --count=N  publish ..." gives "--count="), or "" for any other line.
std::string HelpLineOption(const std::string& line)
{
    if (line.rfind("  --", 0) != 0) return "";
    size_t end = 4;
    while (end < line.size() && line[end] >= 'a' && line[end] <= 'z') ++end;
    if (end == 4) return "";
    if (end < line.size() && line[end] == '=') ++end;
    return line.substr(2, end - 2);
}

// What the completion offers for `words` (as bash splits a command line: `--count=5` is
// `--count`, `=`, `5`), with vesk-watch of this build in PATH and VESK_DAEMON=`daemon`.
RunResult Complete(const std::vector<std::string>& words, const std::string& daemon)
{
    std::vector<std::string> argv = {"bash", "--norc", "--noprofile", "-c", kDriver, "bash",
                                     PROJECT_SOURCE_DIR "/completion/vesk-watch.bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string watchDir = std::filesystem::path(VESK_WATCH_BINARY).parent_path().string();
    return RunProgram(argv, {"PATH=" + watchDir + ":" + std::getenv("PATH"), "VESK_DAEMON=" + daemon});
}

std::string Shown(const std::vector<std::string>& words)
{
    std::string shown;
    for (const auto& word : words) shown += "[" + word + "]";
    return shown;
}

struct Case {
    std::vector<std::string> words;
    const char* offered;  // COMPREPLY, one entry a line
};

void ExpectOffered(const std::vector<Case>& cases, const std::string& daemon)
{
    for (const auto& c : cases) {
        const RunResult r = Complete(c.words, daemon);
        EXPECT_EQ(r.exitCode, 0) << Shown(c.words) << ": " << r.err;
        EXPECT_EQ(r.out, c.offered) << Shown(c.words);
        EXPECT_EQ(r.err, "") << Shown(c.words);
    }
}

std::string RefusedDaemon()
{
    return "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
}

TEST(Completion, OffersTheCommandsAndOptionsThatMayStandThere)
{
    ExpectOffered(
        {
            {{"vesk-watch", "--"}, "--help\n--list\n--monitor\n--attrs\n--json\n--timestamps\n--count=\n--timeout=\n"},
            {{"vesk-watch", "--j"}, "--json\n"},
            {{"vesk-watch", "--ti"}, "--timestamps\n--timeout=\n"},
            {{"vesk-watch", "--timeo"}, "nospace\n--timeout=\n"},
            {{"vesk-watch", "--co"}, "nospace\n--count=\n"},
            {{"vesk-watch", "--count", "="}, ""},
            {{"vesk-watch", "--count", "=", "5"}, ""},
            {{"vesk-watch", "--count", "=", "5", "--timeout", "=", "2s", "--m"}, "--monitor\n"},
            {{"vesk-watch", "--l"}, "--list\n"},
            {{"vesk-watch", "--attrs", "--m"}, "--monitor\n"},
            // --help and --list take nothing after them; a channel or --monitor ends the options.
            {{"vesk-watch", "--list", ""}, ""},
            {{"vesk-watch", "--help", "--"}, ""},
            {{"vesk-watch", "--monitor", "--"}, ""},
            {{"vesk-watch", "orders.new", "--"}, ""},
            // An option that takes a value is offered with its `=`, and no space after it.
            {{"vesk-publish", "--c"}, "nospace\n--count=\n"},
            {{"vesk-publish", "--q"}, "--quiet\n"},
            {{"vesk-publish", "--count", "=", "5", "--r"}, "nospace\n--rate=\n"},
            {{"vesk-publish", "--attr", "=", "Source", ":", "test", "--i"}, "nospace\n--id=\n"},
            {{"vesk-publish", "--count", "="}, ""},
            {{"vesk-publish", "--count", "=", "5"}, ""},
            {{"vesk-publish", "--help", "--"}, ""},
            {{"vesk-publish", "orders.new", "--"}, ""},
        },
        RefusedDaemon());
}

TEST(Completion, OffersEveryOptionThatHelpNames)
{
    static const struct {
        const char* program;
        const char* binary;
    } programs[] = {
        {"vesk-watch", VESK_WATCH_BINARY},
        {"vesk-publish", VESK_PUBLISH_BINARY},
    };
    for (const auto& p : programs) {
        const RunResult help = RunProgram({p.binary, "--help"});
        ASSERT_EQ(help.exitCode, 0) << p.program << ": " << help.err;
        const RunResult offered = Complete({p.program, "--"}, RefusedDaemon());
        ASSERT_EQ(offered.exitCode, 0) << p.program << ": " << offered.err;

        int named = 0;
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            const std::string option = HelpLineOption(line);
            if (option.empty()) continue;
            ++named;
            EXPECT_NE(offered.out.find(option + "\n"), std::string::npos)
                << p.program << " --help names " << option << ", the completion offers:\n"
                << offered.out;
        }
        EXPECT_GT(named, 0) << p.program << " --help:\n" << help.out;
    }
}

TEST(Completion, OffersTheChannelsOfTheDaemonThatStartWithTheWord)
{
    NatsServer server;
    const std::vector<std::string> env = {"VESK_DAEMON=" + server.Url()};
    ChildProcess watcher({VESK_WATCH_BINARY, "orders.*"}, env);
    ASSERT_TRUE(watcher.WaitForStdout("Subscriptions done")) << watcher.Stderr();
    ChildProcess publisher({VESK_PUBLISH_BINARY, "orders.new"}, env);
    ASSERT_TRUE(watcher.WaitForStdout("<orders.*> PUBLISHER STATE: Connected\n")) << watcher.Stdout();

    // The watcher's wildcard is a channel the daemon knows too: quoted, its `*` is no pattern.
    ExpectOffered(
        {
            {{"vesk-watch", ""}, "orders.\\*\norders.new\n"},
            {{"vesk-watch", "orders.n"}, "orders.new\n"},
            {{"vesk-watch", "--attrs", "--monitor", "or"}, "orders.\\*\norders.new\n"},
            {{"vesk-watch", "orders.new", "orders.n"}, "orders.new\n"},
            {{"vesk-watch", "prices"}, ""},
            {{"vesk-watch", "--list", "or"}, ""},
            {{"vesk-publish", "orders.n"}, "orders.new\n"},
            {{"vesk-publish", "--rate", "=", "2", "--attr", "=", "Source", ":", "test", "orders.n"}, "orders.new\n"},
        },
        server.Url());
}

TEST(Completion, CompletesAWordThatOpensAQuoteOrHoldsAColonAndOffersPublishOnlyWhatItTakes)
{
    NatsServer server;
    const std::vector<std::string> env = {"VESK_DAEMON=" + server.Url()};
    ChildProcess watcher({VESK_WATCH_BINARY, "prices.*", "orders:eu.>"}, env);
    ASSERT_TRUE(watcher.WaitForStdout("Subscriptions done")) << watcher.Stderr();
    ChildProcess prices({VESK_PUBLISH_BINARY, "prices.eu"}, env);
    ChildProcess orders({VESK_PUBLISH_BINARY, "orders:new"}, env);
    ASSERT_TRUE(watcher.WaitForStdout("<prices.*> PUBLISHER STATE: Connected\n")) << watcher.Stdout();
    ASSERT_TRUE(WaitUntil([&] {
        return Complete({"vesk-watch", "orders"}, server.Url()).out.find("orders:new\n") != std::string::npos;
    }));

    ExpectOffered(
        {
            // In quotes the names go in as they are: bash completes after the quote and closes it.
            {{"vesk-watch", "'pri"}, "prices.*\nprices.eu\n"},
            {{"vesk-watch", "\"pri"}, "prices.*\nprices.eu\n"},
            {{"vesk-watch", "--json", "'"}, "orders:eu.>\norders:new\nprices.*\nprices.eu\n"},
            {{"vesk-watch", "'orders:n"}, "orders:new\n"},
            {{"vesk-watch", "pri"}, "prices.\\*\nprices.eu\n"},
            // Bash hands over what follows the word's last `:`; that part is what is offered.
            {{"vesk-watch", "orders", ":", "n"}, "new\n"},
            {{"vesk-watch", "orders", ":"}, "eu.\\>\nnew\n"},
            {{"vesk-watch", "prices.eu", "orders", ":", "n"}, "new\n"},
            {{"vesk-watch", "--count", "=", "1", "orders", ":", "n"}, "new\n"},
            // vesk-publish refuses wildcards: they are not offered to it.
            {{"vesk-publish", "pri"}, "prices.eu\n"},
            {{"vesk-publish", "'"}, "orders:new\nprices.eu\n"},
            {{"vesk-publish", "orders", ":", "n"}, "new\n"},
            {{"vesk-publish", "--count", "=", "1", "orders", ":"}, "new\n"},
            {{"vesk-publish", "--attr", "=", "Source", ":", "te"}, ""},
        },
        server.Url());
}

TEST(Completion, OffersNoChannelWhenNoDaemonAnswers)
{
    SilentListener silent;  // takes the connection and never greets: `timeout 1` ends the listing
    for (const std::string& daemon : {RefusedDaemon(), silent.Url()}) {
        SCOPED_TRACE(daemon);
        ExpectOffered({{{"vesk-watch", "or"}, ""}, {{"vesk-watch", ""}, ""}, {{"vesk-publish", "or"}, ""}}, daemon);
    }
}

}  // namespace
