// Generated command lines through the option reader and the dispatcher: no crash, no read
// beyond the arguments (the address sanitizer build watches), no broken expectation, and
// the arguments that are left are the unread tail of the command line.

#define main vesk_watch_main
#include "watch/main.cpp"
#undef main

#include <gtest/gtest.h>

#include <random>

#include "FakeBus.h"

namespace {

std::vector<std::string> RandomCommandLine(std::mt19937& random)
{
    static const char* const fragments[] = {"--", "--attrs", "--help", "--list", "--monitor", "-", "--=", "=", "%s", "%n",
                                            "", "x", "a.b", "--a=b=c", "---", "--\x1b[2J", "--\xff\xfe", "orders.*"};
    std::uniform_int_distribution<int> count(0, 6), pick(0, std::size(fragments)), byte(1, 255), length(0, 40);
    std::vector<std::string> args(count(random));
    for (std::string& arg : args) {
        const int choice = pick(random);
        if (choice < int(std::size(fragments))) {
            arg = fragments[choice];
        } else {  // arbitrary bytes, sometimes behind the dashes
            if (random() % 2) arg = "--";
            for (int n = length(random); n > 0; --n) arg += char(byte(random));
        }
    }
    return args;
}

TEST(CommandLineFuzz, TheOptionReaderOnlyEverTakesLeadingOptions)
{
    std::mt19937 random(20261218);
    for (int run = 0; run < 20000; ++run) {
        const std::vector<std::string> line = RandomCommandLine(random);
        kovStringArray args;
        for (const std::string& arg : line) args.Add(arg.c_str());
        kovString name, value;
        size_t taken = 0;
        ::testing::internal::CaptureStderr();
        while (kovNextOption(args, name, value)) {
            ASSERT_LT(taken, line.size());
            ASSERT_NE(line[taken], "--");
            const std::string option = line[taken].substr(2);
            ASSERT_EQ(option.rfind(name.c_str(), 0), 0u) << line[taken];
            ++taken;
        }
        if (taken < line.size() && line[taken] == "--") ++taken;  // the lone "--" that ended them
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(err, "");
        ASSERT_EQ(args.GetCount(), line.size() - taken);
        for (uint32 i = 0; i < args.GetCount(); ++i) ASSERT_STREQ(args[i], line[taken + i].c_str());
    }
}

TEST(CommandLineFuzz, TheDispatcherAnswersEveryCommandLine)
{
    FakeBus bus;
    InstallFakeBus(bus);
    std::mt19937 random(18122026);
    for (int run = 0; run < 3000; ++run) {
        const std::vector<std::string> line = RandomCommandLine(random);
        kovStringArray args;
        for (const std::string& arg : line) args.Add(arg.c_str());
        draSmartPointer<watch_app> app;
        app.AttachNew(new watch_app);
        app->Signal(kovSignal::Terminate);  // a monitor returns once it has subscribed
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        app->Main(args);
        fflush(stdout);
        ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        app.Release();
        ASSERT_EQ(err.find("ASSERTION FAILED"), std::string::npos) << err;
    }
}

}  // namespace
