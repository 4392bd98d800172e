// Every example of the README and the manual pages, run as a reader would type it: through
// the shell, against a private nats-server, with the programs of this build.

#include <nats/nats.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/docs/DocumentedExamples.h"
#include "tests/support/NatsServer.h"

namespace {

// The examples that need what only the reader has, and so cannot run unattended here.
const struct {
    const char* command;  // as shown, without its comment
    const char* reason;
} kNotRunnable[] = {
    {"VESK_DAEMON=nats://bus1:4222,nats://bus2:4222 vesk-watch --list",
     "a cluster of the hosts bus1 and bus2"},
    {"VESK_DAEMON=tls://bus:4443 VESK_TLS_CA=ca.pem vesk-watch orders.new",
     "a TLS daemon on the host bus and its CA bundle ca.pem"},
    {"VESK_DAEMON=nats://bus1:4222 VESK_CREDS=app.creds vesk-publish --count=10 orders.new",
     "a daemon on the host bus1 and the credentials file app.creds"},
    {"VESK_DAEMON=tls://bus:4443 VESK_TLS_CA=ca.pem VESK_TLS_CERT=watcher.pem VESK_TLS_KEY=watcher.key vesk-watch --list",
     "a daemon on the host bus that verifies client certificates, and the certificates"},
    {"VESK_DAEMON=nats://bus:4222 VESK_NKEY=watcher.nk vesk-watch 'orders.*'",
     "a daemon on the host bus with an nkey user, and its seed file watcher.nk"},
    {"vesk-watch --count=1 --timeout=10s orders.new && echo \"an order came\"",
     "a publisher of orders.new: with no event within 10 s it ends with status 1, as it says"},
};

// The settings that point a program at a daemon: an example that sets one is the reader's own.
const char* const kDaemonSettings[] = {"VESK_DAEMON", "VESK_CREDS", "VESK_NKEY", "VESK_TLS_CA",
                                       "VESK_TLS_CERT", "VESK_TLS_KEY", "VESK_MAX_BACKLOG"};

// How long a run may take to end, by itself or after Ctrl-C, before it counts as hanging.
constexpr double kEndSeconds = 60;

std::vector<DocumentedExample> Examples()
{
    return ProjectExamples(PROJECT_SOURCE_DIR);
}

std::string WithoutComment(const std::string& command)
{
    std::vector<ShellWord> words = ShellWords(command);
    return words.empty() ? "" : command.substr(0, words.back().end);
}

const char* NotRunnableReason(const std::string& command)
{
    for (const auto& entry : kNotRunnable) {
        if (WithoutComment(command) == entry.command) return entry.reason;
    }
    return nullptr;
}

bool SetsADaemonSetting(const std::vector<ShellWord>& words)
{
    for (size_t i = 0; i < ProgramIndex(words); ++i) {
        for (const char* name : kDaemonSettings) {
            if (words[i].text.rfind(std::string(name) + "=", 0) == 0) return true;
        }
    }
    return false;
}

std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The example with its program replaced by this build's, run by `exec` so that the signal
// reaches the program itself, as a Ctrl-C in the reader's terminal would.
std::string CommandForThisBuild(const std::string& command)
{
    std::vector<ShellWord> words = ShellWords(command);
    const ShellWord& program = words[ProgramIndex(words)];
    const char* binary = program.text == "vesk-watch" ? VESK_WATCH_BINARY : VESK_PUBLISH_BINARY;
    return command.substr(0, program.begin) + "exec " + Quoted(binary) + command.substr(program.end);
}

// Whether the example ends by itself; the others run until Ctrl-C: vesk-watch monitoring
// without a --timeout, and vesk-publish without a count of events (its last --count wins).
bool EndsByItself(const std::vector<ShellWord>& words)
{
    size_t program = ProgramIndex(words);
    bool isWatch = words[program].text == "vesk-watch";
    bool counted = false;
    for (size_t i = program + 1; i < words.size(); ++i) {
        const std::string& word = words[i].text;
        if (word == "--help" || (isWatch && word == "--list")) return true;
        if (isWatch && word.rfind("--timeout=", 0) == 0) return true;
        if (!isWatch && word.rfind("--count=", 0) == 0) counted = word != "--count=0";
    }
    return counted;
}

// A plain NATS subscriber to every publisher's presence announcements.
class PresenceWatcher {
public:
    explicit PresenceWatcher(const std::string& url)
    {
        EXPECT_EQ(natsConnection_ConnectTo(&m_connection, url.c_str()), NATS_OK);
        EXPECT_EQ(natsConnection_SubscribeSync(&m_subscription, m_connection, "_VESK.PUBSTATE.>"), NATS_OK);
        EXPECT_EQ(natsConnection_Flush(m_connection), NATS_OK);
    }
    ~PresenceWatcher()
    {
        natsSubscription_Destroy(m_subscription);
        natsConnection_Destroy(m_connection);
    }

    // True once a publisher has announced that it is up; false after 10 s without.
    bool WaitForUp()
    {
        for (;;) {
            natsMsg* message = nullptr;
            if (natsSubscription_NextMsg(&message, m_subscription, 10000) != NATS_OK) return false;
            bool up = std::string(natsMsg_GetData(message), natsMsg_GetDataLength(message)) == "up";
            natsMsg_Destroy(message);
            if (up) return true;
        }
    }

private:
    natsConnection* m_connection = nullptr;
    natsSubscription* m_subscription = nullptr;
};

TEST(Examples, EveryDocumentShowsExamples)
{
    std::set<std::string> documents;
    for (const DocumentedExample& example : Examples()) documents.insert(example.document);
    EXPECT_EQ(documents, (std::set<std::string>{"README.md", "watch/vesk-watch.1", "tools/vesk-publish.1"}));
}

TEST(Examples, TheNotRunnableTableMatchesTheExamplesThatNameTheReadersDaemon)
{
    std::vector<DocumentedExample> examples = Examples();
    for (const DocumentedExample& example : examples) {
        if (SetsADaemonSetting(ShellWords(example.command)) && !NotRunnableReason(example.command))
            ADD_FAILURE() << example.document << ": '" << example.command
                          << "' names a daemon of its own: list it in kNotRunnable with the reason";
    }
    for (const auto& entry : kNotRunnable) {
        bool shown = false;
        for (const DocumentedExample& example : examples)
            shown = shown || WithoutComment(example.command) == entry.command;
        EXPECT_TRUE(shown) << "kNotRunnable lists '" << entry.command
                           << "', which no document shows any more";
    }
}

TEST(Examples, QuoteEveryWildcardFromTheShell)
{
    for (const DocumentedExample& example : Examples()) {
        for (const ShellWord& word : ShellWords(example.command)) {
            EXPECT_FALSE(word.hasUnquotedGlob)
                << example.document << ": '" << example.command << "': the shell expands " << word.text
                << " when a file of the reader's directory matches it; quote it: '" << word.text << "'";
        }
    }
}

TEST(Examples, RunAsShownAgainstAPrivateDaemon)
{
    NatsServer server;
    // Whatever the user running the tests has set must not reach the examples.
    std::vector<std::string> env{"VESK_DAEMON=" + server.Url(), "KOV_TRACE="};
    for (const char* setting : kDaemonSettings) {
        if (std::string(setting) != "VESK_DAEMON") env.push_back(std::string(setting) + "=");
    }
    for (const DocumentedExample& example : Examples()) {
        if (const char* reason = NotRunnableReason(example.command)) {
            std::cout << "not run: " << example.document << ": " << example.command << " (needs " << reason
                      << ")\n";
            continue;
        }
        SCOPED_TRACE(example.document + ": " + example.command);
        std::vector<ShellWord> words = ShellWords(example.command);
        bool isWatch = words[ProgramIndex(words)].text == "vesk-watch";
        bool endsByItself = EndsByItself(words);
        std::unique_ptr<PresenceWatcher> presence;
        if (!isWatch && !endsByItself) presence = std::make_unique<PresenceWatcher>(server.Url());

        ChildProcess run({"/bin/sh", "-c", CommandForThisBuild(example.command)}, env);
        if (!endsByItself) {
            // vesk-watch's ready line comes out with its first report, the publisher state.
            bool ready =
                isWatch ? run.WaitForStdout("Subscriptions done, processing events") : presence->WaitForUp();
            if (!ready) {
                ADD_FAILURE() << "it never got ready; stdout:\n"
                              << run.Stdout() << "stderr:\n"
                              << run.Stderr();
                continue;
            }
            run.Signal(SIGINT);
        }
        EXPECT_EQ(run.Wait(kEndSeconds), 0) << "stdout:\n" << run.Stdout() << "stderr:\n" << run.Stderr();
    }
}

}  // namespace
