#include "system/String.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(kovString, EmptyStringGivesATerminatedEmptyText)
{
    kovString text;
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(text.GetLength(), 0u);
}

TEST(kovString, SetCopiesTheGivenLengthOrUpToTheTerminator)
{
    static const struct {
        const char* text;
        int32 length;
        const char* expected;
    } cases[] = {
        {"monitor", -1, "monitor"},
        {"monitor", 3, "mon"},
        {"monitor", 0, ""},
        {"", -1, ""},
        {"a=b", 1, "a"},
    };
    for (const auto& c : cases) {
        kovString text;
        ASSERT_TRUE(text.Set(c.text, c.length));
        EXPECT_STREQ(text.c_str(), c.expected) << c.text << " length " << c.length;
        EXPECT_EQ(text.GetLength(), strlen(c.expected)) << c.text << " length " << c.length;
    }
}

TEST(kovString, SetKeepsItsOwnCopy)
{
    char buffer[] = "orders";
    kovString text;
    ASSERT_TRUE(text.Set(buffer));
    buffer[0] = 'X';
    EXPECT_STREQ(text.c_str(), "orders");
}

TEST(kovString, SetFromItsOwnTextKeepsIt)
{
    kovString text("prices.eur");
    ASSERT_TRUE(text.Set(text.c_str(), 6));
    EXPECT_STREQ(text.c_str(), "prices");
}

TEST(kovString, CompareGivesTheSignOfTheFirstByteDifference)
{
    static const struct {
        const char* left;
        const char* right;
        int expected;
    } cases[] = {
        {"list", "list", 0},  {"", "", 0},          {"list", "lisu", -1},
        {"lisu", "list", 1},  {"List", "list", -1}, {"list", "listx", -1},
        {"listx", "list", 1}, {"", "a", -1},        {"\xc3\xa9", "z", 1},
    };
    for (const auto& c : cases) {
        kovString left(c.left);
        EXPECT_EQ(left.Compare(c.right), c.expected) << "'" << c.left << "' vs '" << c.right << "'";
    }
}

TEST(kovString, CopiesAreIndependent)
{
    kovString original("orders.*");
    kovString copy(original);
    kovString assigned;
    assigned = original;
    ASSERT_TRUE(original.Set("changed"));
    EXPECT_STREQ(copy.c_str(), "orders.*");
    EXPECT_STREQ(assigned.c_str(), "orders.*");
    EXPECT_NE(copy.c_str(), assigned.c_str());
}

TEST(kovString, SelfAssignmentKeepsTheText)
{
    kovString text("prices.>");
    kovString& same = text;
    text = same;
    EXPECT_STREQ(text.c_str(), "prices.>");
}

TEST(kovString, CopyOfAnEmptyStringIsEmpty)
{
    kovString empty;
    kovString copy(empty);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_STREQ(copy.c_str(), "");
}
