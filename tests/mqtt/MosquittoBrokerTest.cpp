// The broker fixture itself: up on its own loopback port, restarted on the same one, gone with
// its files and its process.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "MqttE2E.h"

namespace {

TEST(MosquittoBroker, ServesOnItsOwnPortAgainAfterARestartAndLeavesNothingBehind)
{
    pid_t pid = -1;
    {
        MosquittoBroker first;
        MosquittoBroker second;
        EXPECT_NE(first.Port(), second.Port());
        MosquittoPub(first, {"-t", "probe", "-m", "x"});
        const int port = first.Port();
        first.Kill();
        EXPECT_EQ(first.Pid(), -1);
        first.Restart();
        EXPECT_EQ(first.Port(), port);
        MosquittoPub(first, {"-t", "probe", "-m", "x"});
        EXPECT_NE(first.Log().find("listen socket on port " + std::to_string(port)), std::string::npos) << first.Log();
        pid = first.Pid();
    }
    EXPECT_NE(kill(pid, 0), 0);  // stopped and waited for
}

TEST(MosquittoBroker, TakesOnlyItsUsersWhenGivenSome)
{
    MosquittoSetup setup;
    setup.users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
    MosquittoBroker broker(setup);
    MosquittoPub(broker, {"-u", "bob", "-P", "pw-b", "-t", "x", "-m", "x"});
    const RunResult anonymous = RunProgram({"mosquitto_pub", "-p", std::to_string(broker.Port()), "-t", "x", "-m", "x"});
    EXPECT_NE(anonymous.exitCode, 0);
}

}  // namespace
