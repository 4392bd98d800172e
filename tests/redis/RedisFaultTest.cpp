// Faults on Redis end to end: the daemon killed and restarted mid-stream, a publisher killed,
// with the real vesk-watch and vesk-publish.

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <string>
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

}  // namespace
