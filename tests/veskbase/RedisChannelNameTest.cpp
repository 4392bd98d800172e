/*
 * Checks how Redis channel names are classified and refused, with two parameterized suites. The
 * first gives each name to IsRedisPattern and to CheckRedisChannelName in both directions. The
 * second takes refused names and compares the complete reason, including how the name is quoted
 * and escaped.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "veskbase/redis/RedisChannelName.h"

namespace {

// The three answers are independent: a pattern can be subscribed to but not published to, while
// the empty name is no pattern and is still refused both ways.
struct NameCase {
    std::string name;
    bool pattern;
    bool subscribable;
    bool publishable;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase. Without it, a parameter would be printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

// The fixture adds nothing of its own; its name ties the TEST_P to the instantiation below.
class RedisChannelName : public testing::TestWithParam<NameCase> {};

TEST_P(RedisChannelName, FollowsRedisRules)
{
    const NameCase& c = GetParam();
    std::string reason;
    EXPECT_EQ(veskcore::IsRedisPattern(c.name), c.pattern);
    EXPECT_EQ(veskcore::CheckRedisChannelName(c.name, true, reason), c.subscribable) << reason;
    EXPECT_EQ(veskcore::CheckRedisChannelName(c.name, false, reason), c.publishable) << reason;
}

// The flags stand in the order pattern, subscribable, publishable. The C++ literal "a\\*b" is the
// four characters a\*b.
INSTANTIATE_TEST_SUITE_P(Names, RedisChannelName,
                         testing::Values(NameCase{"orders", false, true, true},
                                         NameCase{"orders.new", false, true, true},
                                         NameCase{"a b", false, true, true},          // Redis names are any bytes
                                         NameCase{"orders:eu/1", false, true, true},
                                         NameCase{"a>b", false, true, true},           // no glob character to Redis
                                         NameCase{"orders.*", true, true, false},
                                         NameCase{"price?", true, true, false},
                                         NameCase{"q[ab]", true, true, false},
                                         NameCase{"a\\*b", true, true, false},        // an escaped star is still a pattern
                                         NameCase{"", false, false, false}));

// Holds refused names only; patternsAllowed is the flag that the suite above sets to true for
// subscriptions.
struct ReasonCase {
    std::string name;
    bool patternsAllowed;
    std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* out)
{
    *out << c.name;
}

class RedisChannelNameReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(RedisChannelNameReason, SaysWhatIsWrongWithTheNameEscaped)
{
    const ReasonCase& c = GetParam();
    std::string reason;
    // An accepted name ends the test here, as there would be no reason to compare.
    ASSERT_FALSE(veskcore::CheckRedisChannelName(c.name, c.patternsAllowed, reason));
    EXPECT_EQ(reason, c.reason);
}

// In the last row the fault is the '[' of the escape sequence, not the ESC byte, which appears in
// the reason as the four characters \x1B.
INSTANTIATE_TEST_SUITE_P(
    Reasons, RedisChannelNameReason,
    testing::Values(ReasonCase{"", true, "'' is not a valid channel name: the name is empty"},
                    ReasonCase{"", false, "'' is not a valid channel name: the name is empty"},
                    ReasonCase{"a*b", false,
                               "'a*b' is not a valid channel name: a glob character ('*', '?' or '[') makes it a "
                               "pattern, which cannot be published to"},
                    ReasonCase{"\x1b[2J", false,
                               "'\\x1B[2J' is not a valid channel name: a glob character ('*', '?' or '[') makes it "
                               "a pattern, which cannot be published to"}));

}  // namespace
