// Faults on Redis end to end: the daemon killed and restarted mid-stream, a publisher killed,
// a server that is no Redis server on the port, with the real vesk-watch and vesk-publish.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RedisE2E.h"

namespace {

// The lines of `out` from the first that starts with `from` on, or none.
std::vector<std::string> linesFrom(const std::string& out, const std::string& from)
{
    std::vector<std::string> lines = Lines(out);
    const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(from); });
    return std::vector<std::string>(at, lines.end());
}

std::vector<std::string> publisherReports(const std::string& out, const std::string& channel)
{
    std::vector<std::string> reports;
    const std::string prefix = "<" + channel + "> PUBLISHER STATE: ";
    for (const std::string& line : Lines(out))
        if (line.starts_with(prefix)) reports.push_back(line.substr(prefix.size()));
    return reports;
}

TEST(RedisFault, TheDaemonKilledAndRestartedMidStreamIsReportedAndEverythingFlowsAgain)
{
    RedisServer server;
    ChildProcess watch(WatchArgs({"orders", "quotes.*"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<quotes.*> PUBLISHER STATE: NOT CONNECTED\n"));
    ChildProcess publisher(PublishArgs({"--rate=50", "orders"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<orders> PUBLISHER STATE: Connected\n"));
    ASSERT_TRUE(watch.WaitForStdout("<orders> EVENT: channel='orders' event-id='5'\n"));

    server.Kill();
    ASSERT_TRUE(watch.WaitForStdout("<quotes.*> CONNECTION STATE: NOT CONNECTED\n"));
    ASSERT_TRUE(watch.WaitForStdout("<orders> CONNECTION STATE: NOT CONNECTED\n"));
    server.Restart();
    ASSERT_TRUE(watch.WaitForStdout("<orders> CONNECTION STATE: Connected\n"));
    ASSERT_TRUE(watch.WaitForStdout("<quotes.*> CONNECTION STATE: Connected\n"));
    RedisPublish(server, "quotes.eur", "after");

    // After the return: the publisher's events, its presence and the bus's own client's events.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> after = linesFrom(watch.Stdout(), "<orders> CONNECTION STATE: Connected");
        return std::any_of(after.begin(), after.end(), [](const std::string& l) { return l.starts_with("<orders> EVENT: "); }) &&
               std::find(after.begin(), after.end(), "<quotes.*> EVENT: channel='quotes.eur' event-id='1'") != after.end() &&
               publisherReports(watch.Stdout(), "orders").back() == "Connected";
    })) << watch.Stdout();
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    // Redis keeps nothing for an outage: what the publisher dropped meanwhile is told.
    const std::string said = publisher.Stderr();
    const size_t dropped = said.find(" dropped: the daemon was out of reach when ");
    ASSERT_NE(dropped, std::string::npos) << said;
    const size_t countAt = said.rfind("vesk-publish: ", dropped);
    ASSERT_NE(countAt, std::string::npos) << said;
    EXPECT_GT(std::stol(said.substr(countAt + strlen("vesk-publish: "))), 0) << said;
    const std::string out = [&] {
        watch.Signal(SIGTERM);
        EXPECT_EQ(watch.Wait(), 0);
        return watch.Stdout();
    }();
    for (const char* channel : {"orders", "quotes.*"})
        EXPECT_EQ(ConnectionReports(out, channel), (std::vector<std::string>{"NOT CONNECTED", "Connected"})) << out;
    // The events of one subscription are numbered on through the outage.
    const std::vector<std::string> after = linesFrom(out, "<orders> CONNECTION STATE: Connected");
    const auto event = std::find_if(after.begin(), after.end(), [](const std::string& l) { return l.starts_with("<orders> EVENT: "); });
    EXPECT_GT(std::stoi(event->substr(event->find("event-id='") + 10)), 5) << out;
    EXPECT_NE(watch.Stderr().find("vesk-watch: the connection to " + server.Url() + " has ended: "), std::string::npos)
        << watch.Stderr();
}

struct EndCase {
    int signal;
};

void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << (c.signal == SIGKILL ? "kill -9" : "clean stop");
}

class RedisPublisherEnd : public testing::TestWithParam<EndCase> {};

TEST_P(RedisPublisherEnd, TheWatcherFollowsThePublisherUntilItEnds)
{
    RedisServer server;
    ChildProcess watch(WatchArgs({"orders"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<orders> PUBLISHER STATE: NOT CONNECTED\n"));
    ChildProcess publisher(PublishArgs({"--rate=5", "orders"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<orders> PUBLISHER STATE: Connected\n"));
    ASSERT_TRUE(watch.WaitForStdout("<orders> EVENT: channel='orders' event-id='1'\n"));
    publisher.Signal(GetParam().signal);
    publisher.Wait();
    // A killed publisher says no "down": its silence expires it.
    ASSERT_TRUE(WaitUntil([&] { return publisherReports(watch.Stdout(), "orders").size() == 3; })) << watch.Stdout();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(publisherReports(watch.Stdout(), "orders"), (std::vector<std::string>{"NOT CONNECTED", "Connected", "NOT CONNECTED"}));
    EXPECT_EQ(watch.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Ends, RedisPublisherEnd, testing::Values(EndCase{SIGTERM}, EndCase{SIGKILL}));

struct RegrantCase {
    std::string refused;  // the channel or pattern whose permission is taken away, then given back
    std::string published;
    std::string command;  // as the refusal names it
};

void PrintTo(const RegrantCase& c, std::ostream* out)
{
    *out << c.command;
}

class RedisRefusedAtReconnection : public testing::TestWithParam<RegrantCase> {};

// Redis drops a subscribed client whose channel permissions change: the refusal comes at the
// reconnection that follows.
TEST_P(RedisRefusedAtReconnection, TheRefusedSubscriptionIsNeverConnectedUntilGrantedAgainAndTheOthersGoOn)
{
    const RegrantCase& c = GetParam();
    // A pattern needs its own permission, word for word, for its publishers' states too.
    const std::string states = "&_VESK.PUBSTATE." + c.refused;
    RedisServer server("user watcher on >Pa55word ~* +@all resetchannels &" + c.refused + " &kept &_VESK.* " + states + "\n");
    const std::vector<std::string> env = {"VESK_DAEMON=redis://watcher:Pa55word@127.0.0.1:" + std::to_string(server.Port())};
    const std::string refused = "<" + c.refused + "> ";
    ChildProcess watch(WatchArgs({c.refused, "kept"}), env);
    ASSERT_TRUE(watch.WaitForStdout("<kept> PUBLISHER STATE: NOT CONNECTED\n"));
    ASSERT_TRUE(watch.WaitForStdout(refused + "PUBLISHER STATE: NOT CONNECTED\n"));

    const RunResult taken = server.Cli({"ACL", "SETUSER", "watcher", "resetchannels", "&kept", "&_VESK.*", states});
    ASSERT_EQ(taken.out, "OK\n") << taken.err;
    ASSERT_TRUE(watch.WaitForStderr("vesk-watch: the daemon refused the subscription to '" + c.refused +
                                    "': NOPERM this user has no permissions to access one of the channels used as "
                                    "arguments (" + c.command + " " + c.refused + "); asked again at every "
                                    "reconnection and every 5 s\n"))
        << watch.Stderr() << watch.Stdout();
    ASSERT_TRUE(watch.WaitForStdout("<kept> CONNECTION STATE: Connected\n")) << watch.Stdout();
    // While refused nothing of it comes, and the other channel's events do.
    RedisPublish(server, c.published, "while refused");
    RedisPublish(server, "kept", "while refused");
    ASSERT_TRUE(watch.WaitForStdout("<kept> EVENT: channel='kept' event-id='1'\n")) << watch.Stdout();
    EXPECT_EQ(ConnectionReports(watch.Stdout(), c.refused), (std::vector<std::string>{"NOT CONNECTED"})) << watch.Stdout();
    EXPECT_EQ(watch.Stdout().find(refused + "EVENT: "), std::string::npos) << watch.Stdout();

    const RunResult given = server.Cli({"ACL", "SETUSER", "watcher", "&" + c.refused});
    ASSERT_EQ(given.out, "OK\n") << given.err;
    ASSERT_TRUE(watch.WaitForStdout(refused + "CONNECTION STATE: Connected\n")) << watch.Stdout();
    RedisPublish(server, c.published, "granted");
    ASSERT_TRUE(watch.WaitForStdout(refused + "EVENT: channel='" + c.published + "' event-id='1'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    for (const std::string& channel : {c.refused, std::string("kept")})
        EXPECT_EQ(ConnectionReports(out, channel), (std::vector<std::string>{"NOT CONNECTED", "Connected"})) << out;
    EXPECT_NE(watch.Stderr().find("vesk-watch: the daemon took the subscription to '" + c.refused + "' again\n"),
              std::string::npos)
        << watch.Stderr();
    EXPECT_EQ(watch.Stderr().find("Pa55word"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Names, RedisRefusedAtReconnection,
                         testing::Values(RegrantCase{"orders", "orders", "SUBSCRIBE"},
                                         RegrantCase{"orders.*", "orders.new", "PSUBSCRIBE"}));

// A server on a free loopback port that is not Redis: it takes each connection and answers
// whatever comes with `answer` once, then keeps the connection open until it is destroyed; an
// empty answer is none at all.
class ForeignServer {
public:
    explicit ForeignServer(std::string answer) : m_answer(std::move(answer))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~ForeignServer()
    {
        m_stopping = true;
        if (m_thread.joinable()) m_thread.join();
        for (int client : m_clients) close(client);
        if (m_fd >= 0) close(m_fd);
    }
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    std::string Url() const { return "redis://127.0.0.1:" + std::to_string(m_port); }
    std::string Shown() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    void serve()
    {
        std::vector<pollfd> polled;
        while (!m_stopping) {
            polled.assign(1, pollfd{m_fd, POLLIN, 0});
            for (int client : m_clients) polled.push_back(pollfd{client, POLLIN, 0});
            if (poll(polled.data(), polled.size(), 50) <= 0) continue;
            if (polled[0].revents & POLLIN) {
                const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) m_clients.push_back(client);
            }
            for (size_t n = 1; n < polled.size(); ++n) {
                if (!(polled[n].revents & POLLIN)) continue;
                char request[4096];
                if (read(polled[n].fd, request, sizeof request) <= 0 || m_answer.empty()) continue;
                // One answer for each connection, as an HTTP server gives before it closes.
                if (write(polled[n].fd, m_answer.data(), m_answer.size()) < 0) continue;
                shutdown(polled[n].fd, SHUT_WR);
            }
        }
    }

    const std::string m_answer;
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_clients;  // the serving thread's until it is joined
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// Both programs fail at the connection with `reason`: the watcher's listing and monitor, and
// the publisher.
void expectNoConnection(const std::vector<std::string>& env, const std::string& reason)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--list"}, std::vector<std::string>{"orders", "quotes.*"}}) {
        const RunResult run = RunProgram(WatchArgs(args), env);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, kWatchBanner + "Connecting to daemon... FAILED\n");
        EXPECT_EQ(run.err, "Failed to initialise shared connector\n" + reason);
    }
    const RunResult published = RunProgram(PublishArgs({"--count=1", "orders"}), env);
    EXPECT_EQ(published.exitCode, 1);
    EXPECT_NE(published.err.find("vesk-publish: " + reason), std::string::npos) << published.err;
}

struct ForeignCase {
    std::string name;
    std::string answer;
    std::string why;  // after "did not answer as a Redis server: "
};

void PrintTo(const ForeignCase& c, std::ostream* out)
{
    *out << c.name;
}

class RedisForeignServer : public testing::TestWithParam<ForeignCase> {};

TEST_P(RedisForeignServer, TheConnectionFailsWithTheReasonInsteadOfSayingOk)
{
    const ForeignCase& c = GetParam();
    ForeignServer foreign(c.answer);
    const std::vector<std::string> env = {"VESK_DAEMON=" + foreign.Url()};
    const std::string reason =
        "cannot connect to " + foreign.Url() + ": " + foreign.Shown() + " did not answer as a Redis server: " + c.why + "\n";
    expectNoConnection(env, reason);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RedisForeignServer,
    testing::Values(ForeignCase{"HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                "Protocol error, got \"H\" as reply type byte"},
                    ForeignCase{"silent", "", "no answer within 2000 ms"},
                    ForeignCase{"closing", "+PONG", "Server closed the connection"}));

TEST(RedisFault, AServerThatWantsAPasswordFailsTheConnectionWithItsReason)
{
    RedisServer server("requirepass Pa55word\n");
    const std::vector<std::string> env = DaemonEnv(server);
    const std::string reason = "cannot connect to " + server.Url() +
                               ": the daemon wants a password, and the URL gives none: NOAUTH Authentication required.\n";
    expectNoConnection(env, reason);
    // With the password the same server lets the watcher in.
    const RunResult listed = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=redis://Pa55word@127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
}

}  // namespace
