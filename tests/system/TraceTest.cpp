#include "system/Debug.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// KOV_TRACE is read once per process, so every case runs in a child process of its own that
// inherits the setting from the test.

namespace {

bool isDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// True when `trace` is exactly the enter and leave lines of `function` in `module`, written
// by the calling thread.
bool isScopeTrace(const std::string& trace, const std::string& module, const std::string& function)
{
    const std::string thread = "TRACE [" + std::to_string(gettid()) + "] ";
    const std::string enter = thread + "> " + module + "::" + function + "\n";
    const std::string leave = thread + "< " + module + "::" + function + " (";
    const std::string end = " us)\n";
    if (trace.compare(0, enter.size(), enter) != 0) return false;
    const std::string rest = trace.substr(enter.size());
    if (rest.compare(0, leave.size(), leave) != 0 || rest.size() < leave.size() + end.size())
        return false;
    if (rest.compare(rest.size() - end.size(), end.size(), end) != 0) return false;
    return isDigits(rest.substr(leave.size(), rest.size() - leave.size() - end.size()));
}

// Traces one scope of `module` and ends the process with 0 when what it wrote (shown on
// standard error) is what `traced` expects.
[[noreturn]] void traceOneScope(const char* module, bool traced)
{
    testing::internal::CaptureStderr();
    const uint32 code = kovDebugAllocateCode(module);
    { kovDebugSeq scope(code, "do_main"); }
    const std::string trace = testing::internal::GetCapturedStderr();
    fputs(trace.c_str(), stderr);
    const bool ok = traced ? code != 0 && kovDebugAllocateCode(module) == code &&
                                 isScopeTrace(trace, module, "do_main")
                           : code == 0 && trace.empty();
    exit(ok ? 0 : 1);
}

}  // namespace

TEST(KovTraceDeathTest, TracesTheModulesThatTheSettingNames)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const struct {
        const char* setting;
        const char* module;
        bool traced;
    } cases[] = {
        {"vesk.watch", "vesk.watch", true},
        {"veskcore,vesk.watch", "vesk.watch", true},
        {"veskcore,vesk.watch", "veskcore", true},
        {"all", "vesk.watch", true},
        {"veskcore", "vesk.watch", false},
        {"vesk", "vesk.watch", false},
        {"VESK.WATCH", "vesk.watch", false},
        {"", "vesk.watch", false},
    };
    for (const auto& c : cases) {
        setenv("KOV_TRACE", c.setting, 1);
        EXPECT_EXIT(traceOneScope(c.module, c.traced), testing::ExitedWithCode(0), "")
            << "KOV_TRACE='" << c.setting << "' module " << c.module;
    }
    unsetenv("KOV_TRACE");
}

TEST(KovTraceDeathTest, UnsetSettingTracesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsetenv("KOV_TRACE");
    EXPECT_EXIT(traceOneScope("vesk.watch", false), testing::ExitedWithCode(0), "");
}

namespace {

[[noreturn]] void traceTwoModules()
{
    const uint32 watch = kovDebugAllocateCode("vesk.watch");
    const uint32 core = kovDebugAllocateCode("veskcore");
    testing::internal::CaptureStderr();
    { kovDebugSeq scope(watch, "Main"); }
    const std::string watchTrace = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    { kovDebugSeq scope(core, "Subscribe"); }
    const std::string coreTrace = testing::internal::GetCapturedStderr();
    fputs((watchTrace + coreTrace).c_str(), stderr);
    exit(watch != core && isScopeTrace(watchTrace, "vesk.watch", "Main") &&
                 isScopeTrace(coreTrace, "veskcore", "Subscribe")
             ? 0
             : 1);
}

}  // namespace

TEST(KovTraceDeathTest, EachCodeNamesItsModule)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("KOV_TRACE", "all", 1);
    EXPECT_EXIT(traceTwoModules(), testing::ExitedWithCode(0), "");
    unsetenv("KOV_TRACE");
}
