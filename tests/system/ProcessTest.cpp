/*
 * Checks process start-up and clean-up: the argument array, the standard streams, the KOV_TRACE
 * setting, the flags and the signal mask. These are process-wide or thread-wide states, so the
 * tests record or restore what they found, and each successful kovInitProcess is paired with
 * kovCleanup. Failures are recognised by the last-error text.
 */
#include "system/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "system/Output.h"

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Sets KOV_TRACE for one scope and then puts back what was there.
class TraceSettingScope {
public:
    explicit TraceSettingScope(const char* value)
    {
        // The text is copied because the pointer from getenv may become invalid once the variable
        // is changed below.
        if (const char* old = getenv("KOV_TRACE")) m_old = old;
        if (value != nullptr) {
            setenv("KOV_TRACE", value, 1);
        } else {
            unsetenv("KOV_TRACE");
        }
    }
    ~TraceSettingScope()
    {
        if (m_old) {
            setenv("KOV_TRACE", m_old->c_str(), 1);
        } else {
            unsetenv("KOV_TRACE");
        }
    }

private:
    // Empty when the variable was unset, which differs from being set to an empty text; the
    // destructor restores either state.
    std::optional<std::string> m_old;
};

// Runs kovInitProcess with a program path and one argument, and kovCleanup after a success.
bool initProcess()
{
    const char* const argv[] = {"/usr/bin/vesk-watch", "--list"};
    kovStringArray args;
    args.SetFromArgVec(2, argv);
    const bool ok = kovInitProcess("vesk-watch", args, 0);
    // Clean-up follows only a successful start. It leaves the last error of a failed one for the
    // caller to read.
    if (ok) kovCleanup();
    return ok;
}

bool ignored(int signal)
{
    struct sigaction action;
    // With a null new action, sigaction only reports the current one and changes nothing.
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

bool blocked(int signal)
{
    sigset_t mask;
    // A null set makes this a pure query of the calling thread's mask; the first argument then has
    // no effect.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

}  // namespace

TEST(kovInitProcess, RemovesTheProgramPath)
{
    const char* const argv[] = {"/usr/bin/vesk-watch", "--monitor", "orders"};
    kovStringArray args;
    args.SetFromArgVec(3, argv);
    ASSERT_TRUE(kovInitProcess("vesk-watch", args, 0)) << kovGetLastError();
    kovCleanup();
    ASSERT_EQ(args.GetCount(), 2u);
    EXPECT_STREQ(args[0], "--monitor");
    EXPECT_STREQ(args[1], "orders");
}

TEST(kovInitProcess, BlocksTheHeededTerminationSignalsUntilCleanup)
{
    // The test runner may itself have been started with signals blocked, so clean-up is compared
    // with this state and not with an empty mask.
    bool before[std::size(kTerminationSignals)];
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i)
        before[i] = blocked(kTerminationSignals[i]);
    const char* const argv[] = {"/usr/bin/vesk-watch"};
    kovStringArray args;
    args.SetFromArgVec(1, argv);
    ASSERT_TRUE(kovInitProcess("vesk-watch", args, 0)) << kovGetLastError();
    // A signal that the process ignores, such as SIGHUP under nohup, is expected to be left
    // unblocked.
    for (int signal : kTerminationSignals) EXPECT_EQ(blocked(signal), !ignored(signal)) << signal;
    kovCleanup();
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i)
        EXPECT_EQ(blocked(kTerminationSignals[i]), before[i]) << kTerminationSignals[i];
}

TEST(kovInitProcess, FailsWhenAStandardStreamIsClosed)
{
    static const struct {
        int fd;
        const char* error;
    } cases[] = {
        {STDOUT_FILENO, "standard output is not open"},
        {STDERR_FILENO, "standard error is not open"},
    };
    for (const auto& c : cases) {
        // Flushes text still buffered for the descriptor before it is closed; otherwise it would
        // be lost.
        fflush(nullptr);
        // The duplicate keeps the underlying stream open, so it can be put back under the same
        // number afterwards.
        const int saved = dup(c.fd);
        ASSERT_NE(saved, -1);
        close(c.fd);
        const bool ok = initProcess();
        // The stream is restored before the expectations, so that their failure messages have
        // somewhere to go.
        dup2(saved, c.fd);
        close(saved);
        EXPECT_FALSE(ok) << c.fd;
        EXPECT_STREQ(kovGetLastError(), c.error);
    }
}

TEST(kovInitProcess, ChecksTheTraceSetting)
{
    // Accepted are an unset or empty setting and non-empty names joined by single commas. Spaces,
    // semicolons and stray commas are refused. The error shows control characters as escapes, so
    // the byte 0x1B appears as \x1B, but leaves the UTF-8 bytes of an accented letter as they are.
    static const struct {
        const char* setting;  // null: unset
        bool accepted;
        const char* shown = nullptr;  // how the error shows the setting; null: as it is
    } cases[] = {
        {nullptr, true},
        {"", true},
        {"all", true},
        {"vesk.watch", true},
        {"veskcore,vesk.watch", true},
        {"a-b_C.9", true},
        {",", false},
        {"vesk.watch,", false},
        {",vesk.watch", false},
        {"a,,b", false},
        {" vesk.watch", false},
        {"vesk watch", false},
        {"vesk.watch;veskcore", false},
        {"all\n", false, "all\\n"},
        {"\x1b[2J", false, "\\x1B[2J"},
        {"v\xc3\xa9sk", false},
    };
    for (const auto& c : cases) {
        const std::string shown = c.shown != nullptr ? c.shown : c.setting != nullptr ? c.setting : "(unset)";
        // Declared inside the loop, so the original setting is back before the next row starts.
        TraceSettingScope scope(c.setting);
        EXPECT_EQ(initProcess(), c.accepted) << shown;
        if (!c.accepted) {
            EXPECT_EQ(kovGetLastError(),
                      "KOV_TRACE is malformed: '" + shown +
                          "' (expected module names separated by commas, or 'all')");
        }
    }
}

TEST(kovInitProcess, RefusesReservedFlags)
{
    const char* const argv[] = {"/usr/bin/vesk-watch"};
    kovStringArray args;
    args.SetFromArgVec(1, argv);
    EXPECT_FALSE(kovInitProcess("vesk-watch", args, 1));
    EXPECT_STRNE(kovGetLastError(), "");
    // A refused start must leave the arguments alone: the program path, which a successful one
    // removes, is still there.
    EXPECT_EQ(args.GetCount(), 1u);
}

TEST(kovCleanup, WithoutInitLeavesTheSignalMask)
{
    bool before[std::size(kTerminationSignals)];
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i)
        before[i] = blocked(kTerminationSignals[i]);
    // No kovInitProcess precedes this call in the test, so there is no saved mask to restore and
    // the present one must stay.
    kovCleanup();
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i)
        EXPECT_EQ(blocked(kTerminationSignals[i]), before[i]) << kTerminationSignals[i];
}
