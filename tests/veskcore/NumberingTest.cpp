/*
 * Checks how missing events are counted from the sequence texts of publishers. A table of cases
 * feeds texts step by step to a Numbering and compares what Take returns with the gap expected at
 * that step. Two further tests give it a small capacity and check which publisher is forgotten
 * when it is full, and that its size stops at that bound. The order of the calls matters
 * throughout, as each answer depends on the numbers taken before.
 */
#include "veskcore/Numbering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veskcore::Numbering;

// One call of Take with the count it must return. The sequence stays a text so that a case can
// pass what is no number, or one beyond 64 bits.
struct Step {
    const char* publisher;
    const char* channel;
    const char* sequence;
    // The gap to the last number of the same publisher and channel: 7 after 3 gives 7 - 3 - 1 = 3.
    uint64_t missing;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"numbers in order miss nothing", {{"p", "c", "1", 0}, {"p", "c", "2", 0}, {"p", "c", "3", 0}}},
    {"a skip tells its size", {{"p", "c", "1", 0}, {"p", "c", "2", 0}, {"p", "c", "3", 0}, {"p", "c", "7", 3}, {"p", "c", "8", 0}}},
    {"the first number seen counts nothing before it", {{"p", "c", "5", 0}, {"p", "c", "6", 0}}},
    {"a number that goes back is a restart", {{"p", "c", "1", 0}, {"p", "c", "9", 7}, {"p", "c", "1", 0}, {"p", "c", "3", 1}}},
    {"the same number again is a restart", {{"p", "c", "4", 0}, {"p", "c", "4", 0}, {"p", "c", "5", 0}}},
    {"publishers are numbered apart", {{"p", "c", "1", 0}, {"q", "c", "10", 0}, {"p", "c", "2", 0}, {"q", "c", "12", 1}}},
    {"channels are numbered apart", {{"p", "a", "1", 0}, {"p", "b", "1", 0}, {"p", "a", "2", 0}, {"p", "b", "4", 2}}},
    {"a publisher and channel that run together are not another pair",
     {{"ab", "c", "1", 0}, {"a", "bc", "5", 0}, {"ab", "c", "2", 0}}},
    {"what is not a number changes nothing",
     {{"p", "c", "1", 0}, {"p", "c", "", 0}, {"p", "c", "x", 0}, {"p", "c", "0", 0}, {"p", "c", "-3", 0},
      {"p", "c", "2 ", 0}, {"p", "c", "18446744073709551616", 0}, {"p", "c", "2", 0}}},
    {"the largest number is one", {{"p", "c", "18446744073709551613", 0}, {"p", "c", "18446744073709551615", 1}}},
    {"no publisher, no numbering", {{"", "c", "1", 0}, {"", "c", "5", 0}}},
};

TEST(Numbering, TellsTheEventsMissingBeforeEachNumber)
{
    for (const Case& c : kCases) {
        // Fresh for each case: the cases reuse the same publishers and channels, so a number left
        // over would change the first answer.
        Numbering numbering;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            EXPECT_EQ(numbering.Take(step.publisher, step.channel, step.sequence), step.missing)
                << c.what << ", step " << i << " (" << step.publisher << ", " << step.channel << ", " << step.sequence << ")";
        }
    }
}

TEST(Numbering, ForgetsThePublisherHeardFromLeastRecentlyWhenFull)
{
    Numbering numbering(2);
    numbering.Take("p", "c", "1");
    numbering.Take("q", "c", "1");
    numbering.Take("p", "c", "2");  // q is now the least recent
    numbering.Take("r", "c", "1");  // forgets q
    EXPECT_EQ(numbering.Size(), 2u);
    EXPECT_EQ(numbering.Take("p", "c", "4"), 1u);  // p was kept
    // Had q been kept, 9 after 1 would give 7.
    EXPECT_EQ(numbering.Take("q", "c", "9"), 0u);  // q starts afresh
}

TEST(Numbering, StaysWithinItsCapacityWhateverThePublishers)
{
    Numbering numbering(100);
    for (int i = 0; i < 10000; ++i) {
        std::string publisher = "p";
        publisher += std::to_string(i);  // not "p" + ...: a false -Wrestrict of g++ 12
        numbering.Take(publisher, "c", "1");
    }
    EXPECT_EQ(numbering.Size(), 100u);
}

}  // namespace
