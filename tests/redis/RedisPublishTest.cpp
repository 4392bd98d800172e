// vesk-publish on Redis end to end: the real program against a real redis-server, heard by
// redis-cli and by vesk-watch.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "RedisE2E.h"

namespace {

// A redis-cli subscribed to `channel` until the test ends; it writes each message as three
// lines: "message", the channel and the payload.
class CliSubscriber {
public:
    CliSubscriber(const RedisServer& server, const std::string& channel)
        : m_process({"redis-cli", "-p", std::to_string(server.Port()), "subscribe", channel}), m_channel(channel)
    {
        EXPECT_TRUE(m_process.WaitForStdout(channel + "\n1\n"));
    }

    // True once `count` messages with `payload` have come.
    bool WaitForMessages(const std::string& payload, size_t count)
    {
        return WaitUntil([&] { return CountOf(m_process.Stdout(), "message\n" + m_channel + "\n" + payload + "\n") >= count; });
    }
    size_t Messages() const { return CountOf(m_process.Stdout(), "message\n"); }
    std::string Out() const { return m_process.Stdout(); }

private:
    ChildProcess m_process;
    const std::string m_channel;
};

TEST(RedisPublish, PublishesTheCountAsPayloadsOnEveryChannel)
{
    RedisServer server;
    CliSubscriber orders(server, "orders");
    CliSubscriber prices(server, "prices");
    const RunResult run = RunProgram(PublishArgs({"--count=3", "--rate=0", "--size=8", "orders", "prices"}), DaemonEnv(server));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // What the bus's own client publishes after the run comes after every event of it.
    RedisPublish(server, "orders", "end");
    RedisPublish(server, "prices", "end");
    for (CliSubscriber* subscriber : {&orders, &prices}) {
        EXPECT_TRUE(subscriber->WaitForMessages("event...", 3)) << subscriber->Out();
        EXPECT_TRUE(subscriber->WaitForMessages("end", 1));
        EXPECT_EQ(subscriber->Messages(), 4u) << subscriber->Out();
    }
}

TEST(RedisPublish, AnnouncesUpBeforeTheEventsAndDownAfterTheLastWithItsId)
{
    RedisServer server;
    CliSubscriber states(server, "_VESK.PUBSTATE.orders");
    CliSubscriber orders(server, "orders");
    const RunResult run = RunProgram(PublishArgs({"--count=2", "--rate=0", "orders"}), DaemonEnv(server));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(orders.WaitForMessages("event", 2));
    ASSERT_TRUE(WaitUntil([&] { return states.Out().find("\ndown ") != std::string::npos; })) << states.Out();
    const std::vector<std::string> lines = Lines(states.Out());
    ASSERT_GE(lines.size(), 9u);
    const std::string up = lines[5];  // after "subscribe", the channel, 1, "message", the channel
    ASSERT_EQ(up.rfind("up ", 0), 0u) << states.Out();
    EXPECT_EQ(lines.back(), "down " + up.substr(3));
}

TEST(RedisPublish, AnswersAProbeAsAReceiverAndAnnouncesAgain)
{
    RedisServer server;
    CliSubscriber states(server, "_VESK.PUBSTATE.orders");
    ChildProcess publisher(PublishArgs({"--count=0", "orders"}), DaemonEnv(server));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(states.Out(), "\nup ") >= 1; }));
    const size_t before = CountOf(states.Out(), "\nup ");
    const RunResult probe = server.Cli({"publish", "_VESK.PROBE", "7"});
    EXPECT_EQ(probe.out, "1\n");  // the publisher's subscription heard it
    EXPECT_TRUE(WaitUntil([&] { return CountOf(states.Out(), "\nup ") > before; }));
    // Its presence makes the channel known to the daemon.
    const RunResult listed = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_NE(listed.out.find("Found 1 channels in daemon\n> orders\n"), std::string::npos) << listed.out;
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
}

TEST(RedisPublish, RefusesTheNamesThatVeskWatchRefusesForTheSameReason)
{
    static const struct {
        std::string name;
        std::string reason;
        bool watchRefuses;  // a subscription is refused too
    } cases[] = {
        {"", "'' is not a valid channel name: the name is empty", true},
        {"a*b", "'a*b' is not a valid channel name: a glob character ('*', '?' or '[') makes it a pattern, which cannot be published to", false},
        {"a?", "'a?' is not a valid channel name: a glob character ('*', '?' or '[') makes it a pattern, which cannot be published to", false},
        {"q[ab]", "'q[ab]' is not a valid channel name: a glob character ('*', '?' or '[') makes it a pattern, which cannot be published to", false},
        {"_VESK.PROBE",
         "'_VESK.PROBE' is not a channel to publish to: _VESK. channels belong to the presence convention", false},
    };
    // A daemon that nobody listens on: a name that got through would fail to connect instead.
    const std::vector<std::string> nobody = {"VESK_DAEMON=redis://127.0.0.1:" + std::to_string(FreeLoopbackPort())};
    std::vector<std::string> watchArgs{VESK_WATCH_BINARY, "--monitor"};
    std::string watchRefusals;
    for (const auto& c : cases) {
        const RunResult r = RunProgram(PublishArgs({"--count=1", "good", c.name}), nobody);
        EXPECT_EQ(r.exitCode, 1) << c.reason;
        EXPECT_EQ(r.err.rfind("vesk-publish: " + c.reason + "\nusage: vesk-publish", 0), 0u) << r.err;
        if (c.watchRefuses) {
            watchArgs.push_back(c.name);
            watchRefusals += "cannot subscribe: " + c.reason + "\n";
        }
    }
    // Names that Redis takes and NATS does not pass on both.
    for (const char* name : {"a b", "a..b", "orders:eu/1"}) {
        const RunResult r = RunProgram(PublishArgs({"--count=1", name}), nobody);
        EXPECT_NE(r.err.find("cannot connect to redis://127.0.0.1:"), std::string::npos) << r.err;
        watchArgs.push_back(name);
    }

    watchArgs.push_back("good");
    RedisServer server;
    ChildProcess watch(watchArgs, DaemonEnv(server));
    EXPECT_TRUE(watch.WaitForStdout("'good' ... Registering sink... OK\n")) << watch.Stderr();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), watchRefusals);
}

TEST(RedisPublish, RefusesAttributesBeforeItAnnouncesAnything)
{
    RedisServer server;
    CliSubscriber states(server, "_VESK.PUBSTATE.orders");
    const RunResult run = RunProgram(PublishArgs({"--count=1", "--attr=Size:XL", "orders"}), DaemonEnv(server));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "vesk-publish: a Redis message carries its payload only, and no attribute (--attr)\n");
    RedisPublish(server, "_VESK.PUBSTATE.orders", "end");
    ASSERT_TRUE(states.WaitForMessages("end", 1));
    EXPECT_EQ(states.Messages(), 1u) << states.Out();
}

}  // namespace
