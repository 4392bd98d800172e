// ChildProcess and RunProgram, on small shell scripts.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ChildProcess.h"

namespace {

// Each row is one small script run through `sh -c`, checked on exit code and both streams.
TEST(ChildProcess, CapturesOutputAndExitCode)
{
    // In the third row the shell signals itself: SIGTERM is 15, so Wait() gives 128 + 15 = 143. In
    // the last row cat meets the end of /dev/null at once; with an input that stayed open it would
    // run on until Wait() gave -1.
    static const struct {
        const char* script;
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"printf 'no line end'", 0, "no line end", ""},
        {"kill -TERM $$", 128 + SIGTERM, "", ""},
        {"exec cat", 0, "", ""},  // standard input is empty
    };
    // Wait() comes first because it returns an exit code once both streams are read to their end;
    // comparing the text earlier would race with the reader thread.
    for (const auto& c : cases) {
        ChildProcess process({"sh", "-c", c.script});
        EXPECT_EQ(process.Wait(), c.exitCode) << c.script;
        EXPECT_EQ(process.Stdout(), c.out) << c.script;
        EXPECT_EQ(process.Stderr(), c.err) << c.script;
    }
}

TEST(ChildProcess, CapturesOutputLargerThanAPipeHolds)
{
    // A Linux pipe holds 64 KiB by default, so head would block in its write, and Wait() would
    // give -1, if nobody drained the pipe meanwhile.
    ChildProcess process({"head", "-c", "1000000", "/dev/zero"});
    EXPECT_EQ(process.Wait(), 0);
    EXPECT_EQ(process.Stdout().size(), 1000000u);
}

TEST(ChildProcess, EnvironmentEntriesReplaceVariablesOfTheSameName)
{
    // The count from grep tells replacing from appending: a second HOME entry beside the inherited
    // one would print 2.
    RunResult result = RunProgram({"sh", "-c", "echo \"$VESK_SUPPORT_TEST:$HOME\"; env | grep -c '^HOME='"},
                                  {"VESK_SUPPORT_TEST=one", "HOME=/nowhere"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "one:/nowhere\n1\n");
}

TEST(ChildProcess, WaitForStdoutSeesTheOutputOfARunningProcess)
{
    // With exec, sleep takes over the shell's pid, so the signal below reaches the process that
    // holds the pipes open.
    ChildProcess process({"sh", "-c", "echo ready; echo steady >&2; exec sleep 60"});
    EXPECT_TRUE(process.WaitForStdout("ready"));
    EXPECT_TRUE(process.WaitForStderr("steady"));
    // Zero seconds makes Wait() a poll: -1 means still running, and the process can be waited for
    // again afterwards.
    EXPECT_EQ(process.Wait(0), -1);
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(), 128 + SIGTERM);
}

TEST(ChildProcess, WaitForStdoutFailsWhenTheStreamEndsWithoutTheText)
{
    ChildProcess process({"sh", "-c", "echo other"});
    // The 60 s are a bound that is not used up: the stream ends when echo is done, and that ends
    // the wait.
    EXPECT_FALSE(process.WaitForStdout("ready", 60));
    EXPECT_EQ(process.Wait(), 0);
}

TEST(ChildProcess, ChildGetsSignalsThatTheTestBlocks)
{
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigset_t previous;
    // A blocked mask is inherited through fork and exec, so without the reset in ChildProcess the
    // SIGTERM would stay pending in sleep. The mask is put back right after the start, so the
    // block covers just the launch.
    pthread_sigmask(SIG_BLOCK, &termination, &previous);
    ChildProcess process({"sleep", "60"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(), 128 + SIGTERM);
}

TEST(ChildProcess, DestructorKillsARunningProcess)
{
    pid_t pid = -1;
    {
        ChildProcess process({"sleep", "60"});
        pid = process.Pid();
        // kill() takes 0 and -1 as whole groups of processes, so the check below means something
        // for a positive pid alone.
        ASSERT_GT(pid, 0);
    }
    // Signal 0 just asks whether the pid exists. A killed process that nobody waited for still
    // exists as a zombie, so this also shows that the destructor waited.
    EXPECT_EQ(kill(pid, 0), -1) << "the process outlived its ChildProcess";
}

TEST(ChildProcess, MissingProgramEndsWithCode127AndTheReason)
{
    ChildProcess process({"/nonexistent/vesk-program"});
    EXPECT_EQ(process.Wait(), 127);
    EXPECT_NE(process.Stderr().find("cannot run /nonexistent/vesk-program"), std::string::npos)
        << process.Stderr();
}

TEST(ChildProcess, HeldStdoutWaitsInItsPipeUntilTheTestReadsIt)
{
    ChildProcess process({"sh", "-c", "printf abc; echo written >&2; exec sleep 60"}, {},
                         ChildProcess::StdoutPipe::Held);
    // The script writes to standard error after printf, so once "written" arrives the three bytes
    // are in the pipe and the counts below are exact.
    ASSERT_TRUE(process.WaitForStderr("written"));
    EXPECT_EQ(process.Output(), "");
    EXPECT_EQ(process.BytesWaiting(), 3u);
    EXPECT_EQ(process.Read(2, 10), 2u);
    EXPECT_EQ(process.Output(), "ab");
    EXPECT_EQ(process.BytesWaiting(), 1u);
    EXPECT_TRUE(process.ReadUntil("c"));
    EXPECT_EQ(process.Stdout(), "abc");
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(), 128 + SIGTERM);
    EXPECT_EQ(process.Stderr(), "written\n");
}

TEST(ChildProcess, HeldStdoutStopsAWriterThatFillsThePipe)
{
    // More than a pipe holds, then a word on standard error: it comes only once the test reads.
    ChildProcess process({"sh", "-c", "head -c 1000000 /dev/zero; echo all written >&2"}, {},
                         ChildProcess::StdoutPipe::Held);
    // The length is given because a plain "\0" literal would convert to an empty string. The first
    // zero byte shows that head is writing.
    ASSERT_TRUE(process.ReadUntil(std::string(1, '\0')));
    EXPECT_EQ(process.Stderr(), "");
    // Read() returns 0 at the end or after 10 s of silence, so a stuck writer fails the size check
    // below instead of hanging the test.
    while (process.Output().size() < 1000000u && process.Read(65536, 10) > 0) {}
    EXPECT_EQ(process.Output().size(), 1000000u);
    EXPECT_EQ(process.Wait(), 0);
    EXPECT_EQ(process.Stderr(), "all written\n");
    EXPECT_FALSE(process.ReadUntil("more")) << "the end of output ends the wait";
}

TEST(RunProgram, KillsAProgramThatOverrunsItsTime)
{
    // Half a second is for echo to get its line out; what was captured before the kill is still
    // returned.
    RunResult result = RunProgram({"sh", "-c", "echo started; exec sleep 60"}, {}, 0.5);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.out, "started\n");
}

}  // namespace
