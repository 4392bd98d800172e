/*
 * Checks the message and error output: numbered messages, printf-style formatting, assertion
 * reports and the last-error text kept for each thread. Output to a given stream is collected in
 * memory by a helper, while assertion reports are caught by capturing standard error. The
 * last-error tests use extra threads, because a new thread starts without an error whatever
 * earlier tests have set.
 */
#include "system/Output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "system/Assert.h"

namespace {

// Collects what a function writes to a stream.
template <class WRITE>
std::string written(WRITE write)
{
    // The stream allocates this buffer and may move it as it grows, so pointer and size are valid
    // only after a flush or close.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    // The marker text makes a failed open show up as a readable mismatch in the caller's
    // comparison.
    if (stream == nullptr) return "<open_memstream failed>";
    write(stream);
    // Closing writes out what is still buffered and settles buffer and size, so it must precede
    // the copy below.
    fclose(stream);
    std::string text(buffer, size);
    // The buffer of open_memstream belongs to the caller and outlives the stream.
    free(buffer);
    return text;
}

// Message 1 is the banner; it uses the version and title arguments, and the unused places are
// filled with null.
std::string banner(const char* program, const char* version, const char* title)
{
    return written([&](FILE* stream) {
        fputmsg(stream, program, 1, version, title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr);
    });
}

}  // namespace

TEST(fputmsg, BannerNamesTitleProgramAndVersion)
{
    // Without a title the program name stands in for it, so vesk-other appears twice in the last
    // row.
    static const struct {
        const char* program;
        const char* version;
        const char* title;
        const char* expected;
    } cases[] = {
        {"vesk-watch", "1.2.3", "VESK Event Watch Utility", "VESK Event Watch Utility - vesk-watch 1.2.3\n"},
        {"vesk-publish", "0.9", "VESK Event Publisher", "VESK Event Publisher - vesk-publish 0.9\n"},
        {"vesk-other", "1.0", nullptr, "vesk-other - vesk-other 1.0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(banner(c.program, c.version, c.title), c.expected) << c.program;
}

TEST(fputmsg, UnknownMessageIsReportedAndWritesNothing)
{
    testing::internal::CaptureStderr();
    const std::string text = written([](FILE* stream) {
        fputmsg(stream, "vesk-watch", 2, "1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr);
    });
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "");
    // A search from the end limited to position 0 matches only at the start, so this is a prefix
    // test.
    EXPECT_EQ(report.rfind("ASSERTION FAILED: ", 0), 0u) << report;
    // The number after the colon is left out of the comparison, so edits that shift lines in the
    // source do not break the test.
    EXPECT_NE(report.find(" at system/Output:"), std::string::npos) << report;
}

TEST(kovAssertFailed, WritesOneLineAndReturns)
{
    testing::internal::CaptureStderr();
    kovAssertFailed("m_ptr != NULL",
                    "TYPE* draSmartPointer<TYPE>::operator->() const [with TYPE = IVESKHelper]",
                    "system/template/SmartPointer", 57);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ASSERTION FAILED: m_ptr != NULL in TYPE* draSmartPointer<TYPE>::operator->() const "
              "[with TYPE = IVESKHelper] at system/template/SmartPointer:57\n");
}

TEST(KovAssert, ReportsTheExpressionTextAndTheEnclosingFunction)
{
    const int index = 3;
    testing::internal::CaptureStderr();
    // The condition is false for 3, and execution must go on after the report for the rest of the
    // test to run.
    KOV_ASSERT(index < 2, "tests/system/Output");
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("ASSERTION FAILED: index < 2 in ", 0), 0u) << report;
    EXPECT_NE(report.find("ReportsTheExpressionTextAndTheEnclosingFunction"), std::string::npos)
        << report;
    EXPECT_NE(report.find(" at tests/system/Output:"), std::string::npos) << report;

    testing::internal::CaptureStderr();
    // A condition that holds must write nothing at all.
    KOV_ASSERT(index > 2, "tests/system/Output");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FixedFprintf, FormatsLikePrintf)
{
    const std::string text = written([](FILE* stream) {
        // The return value counts the characters written: 8 for <orders>, a space, 10 digits, the
        // bar, 3 for -12 and the line end make 24. The unsigned value exceeds the int range, so
        // treating it as signed would print a negative number.
        EXPECT_EQ(fixed_fprintf(stream, "<%s> %u|%d\n", "orders", 4000000000u, -12), 24);
    });
    EXPECT_EQ(text, "<orders> 4000000000|-12\n");
}

TEST(fputerr, WritesTheLastErrorWithOrWithoutLineEnd)
{
    kovSetLastError("cannot reach %s (%u tries)", "nats://127.0.0.1:4222", 3u);
    EXPECT_EQ(written([](FILE* stream) { fputerr(stream, true); }),
              "cannot reach nats://127.0.0.1:4222 (3 tries)\n");
    EXPECT_EQ(written([](FILE* stream) { fputerr(stream, false); }),
              "cannot reach nats://127.0.0.1:4222 (3 tries)");
}

TEST(fputerr, WithoutAFailureSaysSo)
{
    std::string text;
    // The main thread may still hold an error from an earlier test; a fresh thread has none.
    std::thread fresh([&] {
        EXPECT_STREQ(kovGetLastError(), "");
        text = written([](FILE* stream) { fputerr(stream, true); });
    });
    fresh.join();
    EXPECT_EQ(text, "no error\n");
}

TEST(kovSetLastError, EachThreadHasItsOwn)
{
    kovSetLastError("main thread's failure");
    std::string seenByOther;
    std::thread other([&] {
        // Reads before setting, so an error leaking over from the main thread would be seen.
        seenByOther = kovGetLastError();
        kovSetLastError("other thread's failure");
    });
    other.join();
    EXPECT_EQ(seenByOther, "");
    EXPECT_STREQ(kovGetLastError(), "main thread's failure");
}

TEST(kovSetLastError, MayQuoteTheCurrentDescription)
{
    kovSetLastError("connection refused");
    // The argument points at the very description being replaced, so the new text must be
    // formatted before the old one is overwritten.
    kovSetLastError("subscribe failed: %s", kovGetLastError());
    EXPECT_STREQ(kovGetLastError(), "subscribe failed: connection refused");
}

TEST(kovSetLastError, CutsAnOverlongDescription)
{
    const std::string longText(5000, 'x');
    kovSetLastError("%s", longText.c_str());
    const std::string kept = kovGetLastError();
    // The exact limit is left open: the kept text must be longer than 100 characters, shorter than
    // the 5000 given, and an unaltered beginning of it.
    EXPECT_GT(kept.size(), 100u);
    EXPECT_LT(kept.size(), longText.size());
    EXPECT_EQ(kept, longText.substr(0, kept.size()));
}
