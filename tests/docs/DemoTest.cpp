// The README's first set-up command, `scripts/demo`, run as a new user runs it: without a
// daemon of their own, stopped with Ctrl-C in the terminal.

#include <errno.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/NatsServer.h"

namespace {

// The demo in a session of its own, so that its process group stands for the terminal's
// foreground job: Ctrl-C is SIGINT to the whole group.
class Demo {
public:
    Demo()
        : m_process({"setsid", PROJECT_SOURCE_DIR "/scripts/demo"},
                    {"VESK_DAEMON=", "DEMO_BUILD=" PROJECT_BINARY_DIR})
    {
    }
    ~Demo() { kill(-m_process.Pid(), SIGKILL); }  // whatever a failed test left running

    ChildProcess& Process() { return m_process; }
    void CtrlC() { kill(-m_process.Pid(), SIGINT); }
    bool AnyProcessLeft() const { return kill(-m_process.Pid(), 0) == 0 || errno != ESRCH; }

private:
    ChildProcess m_process;
};

TEST(Demo, WatchesThePrivateDaemonUntilCtrlCAndLeavesNothingRunning)
{
    Demo demo;
    ChildProcess& process = demo.Process();
    ASSERT_TRUE(process.WaitForStderr("Private daemon: nats://127.0.0.1:", 240)) << process.Stderr();
    ASSERT_TRUE(process.WaitForStdout("<demo.>> EVENT: channel='demo.orders'", 30)) << process.Stdout();
    ASSERT_TRUE(process.WaitForStdout("<demo.>> EVENT: channel='demo.prices'", 30)) << process.Stdout();
    ASSERT_TRUE(process.WaitForStdout("<demo.>> PUBLISHER STATE: Connected\n", 30)) << process.Stdout();

    demo.CtrlC();
    ASSERT_EQ(process.Wait(30), 0) << process.Stdout() << process.Stderr();
    EXPECT_FALSE(demo.AnyProcessLeft());
    // The daemon, in a session of its own, goes last: the publishers' last flush finds it.
    const std::string err = process.Stderr();
    const std::string daemonLine = "Private daemon: nats://127.0.0.1:";
    const size_t portAt = err.find(daemonLine) + daemonLine.size();
    EXPECT_FALSE(LoopbackPortAccepts(std::stoi(err.substr(portAt)))) << err;
    EXPECT_EQ(err.find("vesk-publish:"), std::string::npos) << err;

    const std::string out = process.Stdout();
    // The channel list of the sample publishers, then the watch with attributes.
    EXPECT_NE(out.find("Found 2 channels in daemon\n> demo.orders\n> demo.prices\nDone\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Subscribing to channel 'demo.>' ... Registering sink... OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-->> Source: demo\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-->> Currency: EUR\n"), std::string::npos) << out;
    const std::string closing = "Termination signal detected.  Revoking subscriptions\nDone\n";
    ASSERT_GE(out.size(), closing.size());
    EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
    EXPECT_NE(process.Stderr().find("Watching demo.>; press Ctrl-C to stop.\n"), std::string::npos);
}

}  // namespace
