#include "system/SignalHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/Gate.h"
#include "system/Output.h"
#include "system/Process.h"
#include "tests/support/ThreadState.h"

namespace {

struct SignalCase {
    int number;
    kovSignal kind;
};
constexpr SignalCase kTerminationSignals[] = {
    {SIGINT, kovSignal::Interrupt},
    {SIGTERM, kovSignal::Terminate},
    {SIGHUP, kovSignal::Hangup},
    {SIGQUIT, kovSignal::Quit},
};

bool initProcess()
{
    const char* const argv[] = {"kov_concurrency_test"};
    kovStringArray args;
    args.SetFromArgVec(1, argv);
    return kovInitProcess("kov_concurrency_test", args, 0);
}

// A handler that lives in the test: it counts its references instead of deleting itself.
class CountedHandler : public IKOVSignalHandler {
public:
    uint32 AddRef() override { return ++m_references; }
    uint32 Release() override { return --m_references; }
    bool QueryInterface(const char*, void** out) override
    {
        *out = nullptr;
        return false;
    }

    uint32 References() const { return m_references; }

private:
    std::atomic<uint32> m_references{1};
};

// Records each call with the thread it came on.
class RecordingHandler : public CountedHandler {
public:
    void Signal(kovSignal signal) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({signal, std::this_thread::get_id()});
        }
        m_called.notify_all();
    }

    struct Call {
        kovSignal signal;
        std::thread::id thread;
    };

    // Waits without a time limit: a lost signal shows as the test's timeout.
    Call WaitForCall(size_t index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_called.wait(lock, [&] { return m_calls.size() > index; });
        return m_calls[index];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_called;
    std::vector<Call> m_calls;  // guarded by m_mutex
};

class SignalThreadTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initProcess()) << kovGetLastError(); }
    void TearDown() override { kovCleanup(); }
};

}  // namespace

TEST_F(SignalThreadTest, EachTerminationSignalReachesTheHandlerOnTheRuntimesThread)
{
    RecordingHandler handler;
    kovSetSignalHandler(&handler);
    size_t index = 0;
    for (const SignalCase& c : kTerminationSignals) {
        ASSERT_EQ(kill(getpid(), c.number), 0);
        const RecordingHandler::Call call = handler.WaitForCall(index++);
        EXPECT_EQ(call.signal, c.kind) << "signal " << c.number;
        EXPECT_NE(call.thread, std::this_thread::get_id()) << "signal " << c.number;
    }
    kovSetSignalHandler(nullptr);
}

TEST_F(SignalThreadTest, InstalledHandlerIsHeldUntilReplaced)
{
    RecordingHandler first;
    RecordingHandler second;
    kovSetSignalHandler(&first);
    EXPECT_EQ(first.References(), 2u);
    kovSetSignalHandler(&first);
    EXPECT_EQ(first.References(), 2u) << "installing it again holds one reference still";
    kovSetSignalHandler(&second);
    EXPECT_EQ(first.References(), 1u);
    EXPECT_EQ(second.References(), 2u);
    kovSetSignalHandler(nullptr);
    EXPECT_EQ(second.References(), 1u);
}

TEST_F(SignalThreadTest, CleanupReleasesAnInstalledHandler)
{
    RecordingHandler handler;
    kovSetSignalHandler(&handler);
    kovCleanup();
    EXPECT_EQ(handler.References(), 1u);
}

namespace {

// Holds the signal thread inside Signal until the test lets it go, and logs the order of
// the call's end and the release of its reference.
class BlockingHandler : public CountedHandler {
public:
    uint32 Release() override
    {
        const uint32 references = CountedHandler::Release();
        Log("released");
        return references;
    }
    void Signal(kovSignal) override
    {
        entered.Open();
        proceed.Wait();
        Log("signal returned");
    }

    void Log(const char* event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(event);
    }
    std::vector<std::string> TakeLog()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

    kovGate entered{false};
    kovGate proceed{false};

private:
    std::mutex m_mutex;
    std::vector<std::string> m_log;  // guarded by m_mutex
};

}  // namespace

TEST_F(SignalThreadTest, RemovalWaitsForTheSignalCallInProgress)
{
    BlockingHandler handler;
    kovSetSignalHandler(&handler);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    handler.entered.Wait();
    std::atomic<pid_t> removerThread{0};
    std::thread remover([&] {
        removerThread = CurrentThreadId();
        kovSetSignalHandler(nullptr);
        handler.Log("removal returned");
    });
    // The remover blocks in the removal, waiting for the call in progress.
    while (removerThread == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilThreadSleeps(removerThread)) << "the removal did not wait";
    handler.proceed.Open();
    remover.join();
    EXPECT_EQ(handler.TakeLog(),
              (std::vector<std::string>{"signal returned", "released", "removal returned"}));
}

namespace {

// Counts its calls, and the calls that were still running when its replacement had
// returned: there must be none.
class RetirableHandler : public CountedHandler {
public:
    void Signal(kovSignal signal) override
    {
        ++calls;
        if (signal == kovSignal::Terminate) terminated = true;
        if (retired) ++lateCalls;
    }

    std::atomic<bool> retired{true};
    std::atomic<bool> terminated{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
};

void install(RetirableHandler& next, RetirableHandler* current)
{
    next.retired = false;
    kovSetSignalHandler(&next);
    if (current != nullptr) current->retired = true;
}

}  // namespace

TEST_F(SignalThreadTest, ReplacingHandlersWhileSignalsArriveIsSafe)
{
    constexpr int kSignals = 3000;
    RetirableHandler handlers[2];
    install(handlers[0], nullptr);
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (int i = 0; i < kSignals; ++i) kill(getpid(), SIGHUP);
        sending = false;
    });
    int current = 0;
    for (int swaps = 0; sending || swaps < 1000; ++swaps) {
        install(handlers[1 - current], &handlers[current]);
        current = 1 - current;
    }
    sender.join();

    // Linux hands out the lower-numbered SIGHUP first, so once this SIGTERM has arrived no
    // SIGHUP is left pending.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    while (!handlers[current].terminated) std::this_thread::yield();
    kovSetSignalHandler(nullptr);

    for (const RetirableHandler& handler : handlers) {
        EXPECT_EQ(handler.lateCalls, 0);
        EXPECT_EQ(handler.References(), 1u);
    }
    EXPECT_GT(handlers[0].calls + handlers[1].calls, 1);
}

namespace {

[[noreturn]] void signalUnhandled(int signal, bool installFirst)
{
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (!initProcess()) _exit(100);
    if (installFirst) {
        RecordingHandler handler;
        kovSetSignalHandler(&handler);
        kovSetSignalHandler(nullptr);
    }
    kill(getpid(), signal);
    for (;;) pause();  // the signal thread ends the process
}

}  // namespace

TEST(SignalDeathTest, WithoutAHandlerTheSignalEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const SignalCase& c : kTerminationSignals) {
        EXPECT_EXIT(signalUnhandled(c.number, false), testing::KilledBySignal(c.number), "")
            << "signal " << c.number;
    }
}

namespace {

[[noreturn]] void signalIgnoredThenTerminate()
{
    signal(SIGHUP, SIG_IGN);  // as nohup starts a program
    if (!initProcess()) _exit(100);
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGTERM);  // were SIGHUP pending, the lower number would be taken first
    for (;;) pause();
}

}  // namespace

TEST(SignalDeathTest, AnIgnoredSignalStaysIgnored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signalIgnoredThenTerminate(), testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalDeathTest, AfterTheHandlerIsRemovedTheSignalEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signalUnhandled(SIGTERM, true), testing::KilledBySignal(SIGTERM), "");
}

namespace {

enum class Further { AfterRemoval, AfterCleanup };

// The signal thread has taken `signal`: it no longer waits in the process.
void waitUntilTaken(int signal)
{
    for (;;) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, signal)) return;
        std::this_thread::yield();
    }
}

// A handler receives one signal and is removed, then `signal` comes once more: while the
// signal thread still runs (which, joined by kovCleanup, has dealt with it by then), or after
// kovCleanup. The process then exits as a program's main returns.
[[noreturn]] void signalAgainAfterOneWasHandled(int signal, Further when)
{
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (!initProcess()) _exit(100);
    RecordingHandler handler;
    kovSetSignalHandler(&handler);
    kill(getpid(), SIGTERM);
    handler.WaitForCall(0);
    kovSetSignalHandler(nullptr);
    if (when == Further::AfterRemoval) {
        kill(getpid(), signal);
        waitUntilTaken(signal);
    }
    kovCleanup();
    if (when == Further::AfterCleanup) kill(getpid(), signal);
    exit(0);
}

}  // namespace

TEST(SignalDeathTest, OnceASignalReachedAHandlerFurtherSignalsChangeNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Further when : {Further::AfterRemoval, Further::AfterCleanup}) {
        for (const SignalCase& c : kTerminationSignals) {
            EXPECT_EXIT(signalAgainAfterOneWasHandled(c.number, when), testing::ExitedWithCode(0), "")
                << "signal " << c.number << (when == Further::AfterRemoval ? " after removal" : " after cleanup");
        }
    }
}
