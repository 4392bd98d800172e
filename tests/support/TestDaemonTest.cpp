// What every test daemon does alike, on each of the three: ports, runs, pauses and logs.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/MosquittoBroker.h"
#include "tests/support/NatsServer.h"
#include "tests/support/RedisServer.h"

namespace {

const struct {
    const char* name;
    std::function<std::unique_ptr<TestDaemon>()> make;
    const char* scheme;
    const char* everyRun;  // a line that each run logs once
} kDaemons[] = {
    {"nats-server", [] { return std::make_unique<NatsServer>(); }, "nats://", "Listening for client connections"},
    {"redis-server", [] { return std::make_unique<RedisServer>(); }, "redis://", "Ready to accept connections"},
    {"mosquitto", [] { return std::make_unique<MosquittoBroker>(); }, "mqtt://", " running\n"},
};

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The state letter of /proc/<pid>/stat: 'T' while stopped by a signal.
char processState(pid_t pid)
{
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

TEST(TestDaemon, ListensOnItsLoopbackPortAndRestartsThereKeepingTheLogOfEveryRun)
{
    for (const auto& d : kDaemons) {
        SCOPED_TRACE(d.name);
        std::unique_ptr<TestDaemon> daemon = d.make();
        const int port = daemon->Port();
        EXPECT_EQ(daemon->Url(), d.scheme + std::string("127.0.0.1:") + std::to_string(port));
        EXPECT_TRUE(LoopbackPortAccepts(port));
        daemon->Stop();
        EXPECT_EQ(daemon->Pid(), -1);
        EXPECT_FALSE(LoopbackPortAccepts(port));
        daemon->Restart();
        EXPECT_EQ(daemon->Port(), port);
        EXPECT_NE(daemon->Pid(), -1);
        EXPECT_TRUE(LoopbackPortAccepts(port));
        EXPECT_EQ(countOf(daemon->Log(), d.everyRun), 2u) << daemon->Log();
        daemon->Kill();
        EXPECT_EQ(daemon->Pid(), -1);
        EXPECT_FALSE(LoopbackPortAccepts(port));
    }
}

TEST(TestDaemon, PauseStopsTheProcessUntilResumeAndStopEndsAPausedOne)
{
    for (const auto& d : kDaemons) {
        SCOPED_TRACE(d.name);
        std::unique_ptr<TestDaemon> daemon = d.make();
        const pid_t pid = daemon->Pid();
        daemon->Pause();
        EXPECT_EQ(processState(pid), 'T');
        daemon->Resume();
        EXPECT_NE(processState(pid), 'T');
        daemon->Pause();
        daemon->Stop();
        EXPECT_EQ(daemon->Pid(), -1);
        EXPECT_FALSE(LoopbackPortAccepts(daemon->Port()));
    }
}

TEST(TestDaemon, ADaemonThatCannotStartFailsTheTestWithWhatItSaid)
{
    EXPECT_NONFATAL_FAILURE(NatsServer("this is { not a configuration\n"), "nats-server did not come up");
    EXPECT_NONFATAL_FAILURE(RedisServer("no-such-directive yes\n"), "no-such-directive");
}

}  // namespace
