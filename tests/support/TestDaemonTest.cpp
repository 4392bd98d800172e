// What every test daemon does alike, on each of the three: ports, runs, pauses and logs.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/MosquittoBroker.h"
#include "tests/support/NatsServer.h"
#include "tests/support/RedisServer.h"

namespace {

// Drives three real servers through one table, so that each looped test makes a daemon, puts it
// through stops, restarts or pauses, and checks its port, pid and log from outside. A daemon made
// of a shell script takes their place where a test has to choose how many starts find the port
// taken. Each test makes its own daemons, which end with the object that owns them.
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

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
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
    // The program name stands in parentheses and may itself hold a ')' or a blank, so only the
    // last ')' is a sure mark. In "12 (sh) S 1" it is at index 6 and the state at 8.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// A daemon of a shell script that logs "taken <port>" and ends on its first `takenRuns` starts,
// then logs "ready <port>" and waits: to its log file, or to standard error.
class ScriptDaemon : public TestDaemon {
public:
    ScriptDaemon(int takenRuns, bool logsToFile)
        : TestDaemon("script", logsToFile ? "script.log" : ""), m_takenRuns(takenRuns)
    {
        // The start has to wait for this constructor's body: during the base constructor the
        // virtual calls would not reach this class, and the two counters would not be set yet.
        Launch();
    }

    std::string Url() const override { return "script://127.0.0.1:" + std::to_string(Port()); }
    int Starts() const { return m_starts; }

private:
    std::vector<std::string> CommandLine() override
    {
        // With m_takenRuns at 2, starts 1 and 2 report the port as taken and start 3 is the first
        // that is ready.
        const bool taken = ++m_starts <= m_takenRuns;
        const std::string echo = std::string("echo ") + (taken ? "taken " : "ready ") + std::to_string(Port());
        const std::string logged = LogPath().empty() ? echo + " >&2" : echo + " >> '" + LogPath() + "'";
        // exec puts sleep in the place of the shell, so the pid that was started is the one that
        // signals have to end, with no child left behind.
        return {"sh", "-c", logged + (taken ? "; exit 1" : "; exec sleep 60")};
    }
    std::string ReadyLine() const override { return "ready " + std::to_string(Port()); }
    std::string PortTakenLine() const override { return "taken " + std::to_string(Port()); }

    int m_takenRuns;
    int m_starts = 0;
};

TEST(TestDaemon, ARunWhosePortWasTakenStartsAgainOnAnotherAndForgetsTheFailedRunsLog)
{
    for (bool logsToFile : {true, false}) {
        SCOPED_TRACE(logsToFile ? "log file" : "standard error");
        ScriptDaemon daemon(2, logsToFile);
        // Two starts that find the port taken and the one that succeeds.
        EXPECT_EQ(daemon.Starts(), 3);
        EXPECT_NE(daemon.Pid(), -1);
        EXPECT_EQ(daemon.Log(), "ready " + std::to_string(daemon.Port()) + "\n");
    }
}

TEST(TestDaemon, GivesUpAfterFivePortsTakenAndFailsTheTestWithTheLog)
{
    EXPECT_NONFATAL_FAILURE(ScriptDaemon(99, true), "script did not come up");
    EXPECT_NONFATAL_FAILURE(ScriptDaemon(99, false), "its log:\ntaken ");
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
        // One line from the start in make() and one from Restart(): a log cut at the restart would
        // give 1.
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
        // Kept in a variable to look at the same process after each step.
        const pid_t pid = daemon->Pid();
        daemon->Pause();
        EXPECT_EQ(processState(pid), 'T');
        daemon->Resume();
        EXPECT_NE(processState(pid), 'T');
        // Paused once more so that Stop() meets a stopped process, which would not act on SIGTERM
        // before it is continued.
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
