#include <gtest/gtest.h>

#include <string>

#include "veskcore/Budget.h"
#include "veskcore/Losses.h"

using veskcore::Budget;
using veskcore::Losses;
using veskcore::ParseMaxBacklog;

TEST(ParseMaxBacklog, ReadsBytesAndPowersOf1024)
{
    const struct {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {"4194304", 4194304},
        {"4096k", uint64_t{4} << 20},
        {"4096K", uint64_t{4} << 20},
        {"32M", uint64_t{32} << 20},
        {"2G", uint64_t{2} << 30},
    };
    for (const auto& c : cases) {
        uint64_t bytes = 0;
        std::string reason;
        EXPECT_TRUE(ParseMaxBacklog(c.text, bytes, reason)) << c.text << ": " << reason;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(ParseMaxBacklog, RefusesWhatIsNoSizeOrTooSmallNamingTheSetting)
{
    for (const char* text : {"", "M", "12X", "-5", "1.5G", "32 M", "32MB", "0x10M", "99999999999999999999", "17179869184G",
                             "1M", "4194303"}) {
        uint64_t bytes = 0;
        std::string reason;
        EXPECT_FALSE(ParseMaxBacklog(text, bytes, reason)) << text;
        EXPECT_NE(reason.find("VESK_MAX_BACKLOG '" + std::string(text) + "'"), std::string::npos) << reason;
    }
}

// The events may take a quarter of the budget without asking; beyond it only what the
// library's queue of their subscription leaves of half the budget.
TEST(Budget, TakesAQuarterFreelyAndBeyondItWhatTheLibrarysQueueLeaves)
{
    Budget budget;
    budget.SetLimit(uint64_t{64} << 20);
    const uint64_t quarter = uint64_t{16} << 20;
    EXPECT_FALSE(budget.NeedsQueued());
    EXPECT_TRUE(budget.Take(quarter, uint64_t{32} << 20));  // a full library queue does not count yet
    EXPECT_FALSE(budget.NeedsQueued());
    EXPECT_FALSE(budget.Fits(1, uint64_t{16} << 20));
    EXPECT_FALSE(budget.Take(1, uint64_t{16} << 20));
    EXPECT_EQ(budget.Held(), quarter) << "a refused event charges nothing";
    EXPECT_TRUE(budget.Take(uint64_t{8} << 20, uint64_t{8} << 20));
    EXPECT_TRUE(budget.NeedsQueued());
    EXPECT_FALSE(budget.Take(1, uint64_t{8} << 20));
    EXPECT_TRUE(budget.Take(uint64_t{8} << 20, 0));
    EXPECT_FALSE(budget.Take(1, 0)) << "half the budget is the most in use";
    budget.Give(uint64_t{32} << 20);
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_TRUE(budget.Take(1, uint64_t{32} << 20));
}

TEST(Budget, TheLibrarysQueueMayHoldABudgetsWorth)
{
    Budget budget;
    budget.SetLimit(uint64_t{64} << 20);
    EXPECT_EQ(budget.LibraryByteLimit(), 32 << 20);
    EXPECT_EQ(budget.LibraryMessageLimit(), (64 << 20) / 256);
    // Full of small messages, of 96 bytes of payload and headers each.
    const uint64_t messages = static_cast<uint64_t>(budget.LibraryMessageLimit());
    EXPECT_EQ(Budget::LibraryQueueCost(messages, messages * 96), uint64_t{64} << 20);
    budget.SetLimit(uint64_t{64} << 30);  // beyond what the library's int limits hold
    EXPECT_EQ(budget.LibraryByteLimit(), INT32_MAX);
}

// A loss is reported once it ends, when a tick finds that no more were lost since the one
// before, and once a period while it goes on; what is left at the end is reported then.
TEST(Losses, ALossIsReportedWhenItEndsAndOnceAPeriodWhileItGoesOnWithBothCounts)
{
    using namespace std::chrono_literals;
    const Losses::Clock::time_point start = Losses::Clock::now();
    Losses losses;
    EXPECT_EQ(losses.DueAtTick(0, start), 0u);
    losses.Add(2);
    EXPECT_EQ(losses.DueAtTick(5, start), 0u) << "still losing";
    losses.Add(1);
    EXPECT_EQ(losses.DueAtTick(5, start + 250ms), 0u) << "still losing, within the period";
    EXPECT_EQ(losses.DueAtTick(5, start + 500ms), 8u) << "three lost here, five dropped by the library";
    EXPECT_EQ(losses.DueAtTick(5, start + 750ms), 0u) << "reported once";
    EXPECT_EQ(losses.DueAtTick(7, start + 1000ms), 0u) << "a new loss starts its period";
    losses.Add(10);
    EXPECT_EQ(losses.DueAtTick(7, start + 1250ms), 0u);
    losses.Add(10);
    EXPECT_EQ(losses.DueAtTick(7, start + 2000ms), 22u) << "a period of losses that go on";
    losses.Add(10);
    EXPECT_EQ(losses.DueAtTick(7, start + 2250ms), 0u) << "the next period has begun";
    losses.Add(1);
    EXPECT_EQ(losses.DueAtTick(7, start + 2500ms), 0u);
    EXPECT_EQ(losses.Remaining(7), 11u) << "the end reports a loss that has not ended yet";
    EXPECT_EQ(losses.Remaining(7), 0u);
}
