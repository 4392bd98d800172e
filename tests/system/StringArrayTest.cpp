/*
 * Checks an array of texts that owns copies of what is added: filling, removing, sorting and
 * access by index. Most tests copy the contents into a standard vector and compare it whole, which
 * covers count, order and text at once. Two tests use an index just past the end and expect a
 * report on standard error, after which the program carries on.
 */
#include "system/StringArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Reads through GetCount and the index operator only, so a passing comparison depends on both.
std::vector<std::string> contents(const kovStringArray& array)
{
    std::vector<std::string> texts;
    for (uint32 i = 0; i < array.GetCount(); ++i) texts.emplace_back(array[i]);
    return texts;
}

}  // namespace

TEST(kovStringArray, ShortTextsSurviveGrowth)
{
    constexpr int kTexts = 3000;
    kovStringArray array;
    // The temporary string is gone at the end of the statement, so the array must hold its own
    // copy. Adding 3000 texts makes it grow many times over, and the loop below finds any text
    // damaged on the way.
    for (int i = 0; i < kTexts; ++i) ASSERT_TRUE(array.Add(std::to_string(i).c_str()));
    ASSERT_EQ(array.GetCount(), static_cast<uint32>(kTexts));
    for (int i = 0; i < kTexts; ++i) EXPECT_STREQ(array[i], std::to_string(i).c_str());
}

TEST(kovStringArray, AddCopiesTheGivenLength)
{
    kovStringArray array;
    // Only the first 6 of the 9 characters are taken, which gives orders without the .eu part.
    ASSERT_TRUE(array.Add("orders.eu", 6));
    // An empty text is an element like any other and counts.
    ASSERT_TRUE(array.Add(""));
    EXPECT_EQ(contents(array), (std::vector<std::string>{"orders", ""}));
}

TEST(kovStringArray, SetFromArgVecReplacesTheContents)
{
    const char* const argv[] = {"/usr/bin/vesk-watch", "--attrs", "orders.*"};
    kovStringArray array;
    // An element from before shows whether SetFromArgVec replaces the contents or appends to them.
    ASSERT_TRUE(array.Add("old"));
    array.SetFromArgVec(3, argv);
    EXPECT_EQ(contents(array),
              (std::vector<std::string>{"/usr/bin/vesk-watch", "--attrs", "orders.*"}));
    // A count of zero empties the array even though the vector passed holds texts.
    array.SetFromArgVec(0, argv);
    EXPECT_EQ(array.GetCount(), 0u);
}

TEST(kovStringArray, RemoveAtKeepsTheOrderOfTheRest)
{
    const char* const argv[] = {"a", "b", "c", "d"};
    kovStringArray array;
    array.SetFromArgVec(4, argv);
    // The three removals take a middle, then the last, then the first element. Indexes refer to
    // the array as it is by then, so 2 means d after b has gone.
    array.RemoveAt(1);
    EXPECT_EQ(contents(array), (std::vector<std::string>{"a", "c", "d"}));
    array.RemoveAt(2);
    EXPECT_EQ(contents(array), (std::vector<std::string>{"a", "c"}));
    array.RemoveAt(0);
    EXPECT_EQ(contents(array), (std::vector<std::string>{"c"}));
}

TEST(kovStringArray, EmptyDropsEverything)
{
    kovStringArray array;
    ASSERT_TRUE(array.Add("x"));
    array.Empty();
    EXPECT_EQ(array.GetCount(), 0u);
    // The array must remain usable after being emptied, and the old x must not come back.
    ASSERT_TRUE(array.Add("y"));
    EXPECT_EQ(contents(array), (std::vector<std::string>{"y"}));
}

TEST(kovStringArray, SortOrdersByteForByte)
{
    const std::vector<std::string> unsorted = {"prices", "Orders", "orders.eu",
                                               "",       "orders", "\xc3\xa9t\xc3\xa9",
                                               "z",      "_INBOX", "orders"};
    // Bytes compare as unsigned values: O is 0x4F, the underscore 0x5F, the small letters start at
    // 0x61, and 0xC3 comes last. With signed bytes the accented word would sort ahead of the
    // letters. A text precedes any longer one it begins, so orders comes before orders.eu, and
    // both copies of orders are kept.
    const std::vector<std::string> ascending = {"",       "Orders", "_INBOX",
                                                "orders", "orders", "orders.eu",
                                                "prices", "z",      "\xc3\xa9t\xc3\xa9"};
    static const struct {
        bool ascending;
        bool reversed;
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        kovStringArray array;
        for (const std::string& text : unsorted) ASSERT_TRUE(array.Add(text.c_str()));
        array.Sort(c.ascending);
        std::vector<std::string> expected = ascending;
        // Descending order is the exact reverse; the two equal texts cannot be told apart, so
        // their mutual order does not matter.
        if (c.reversed) expected.assign(ascending.rbegin(), ascending.rend());
        EXPECT_EQ(contents(array), expected) << "ascending " << c.ascending;
    }
}

TEST(kovStringArray, SortOfManyTextsKeepsEveryText)
{
    kovStringArray array;
    std::vector<std::string> expected;
    // Counting down puts the input far from its final order, which is by bytes and not by number:
    // channel.10 comes before channel.2.
    for (int i = 999; i >= 0; --i) {
        expected.push_back("channel." + std::to_string(i));
        ASSERT_TRUE(array.Add(expected.back().c_str()));
    }
    array.Sort(true);
    // The standard string comparison also treats bytes as unsigned, so it serves as the reference
    // order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents(array), expected);
}

TEST(kovStringArray, IndexOutOfRangeIsReportedAndGivesEmptyText)
{
    kovStringArray array;
    ASSERT_TRUE(array.Add("only"));
    testing::internal::CaptureStderr();
    // With one element, 1 is the first index out of range. The access must yield a readable empty
    // text, not a null pointer.
    const char* text = array[1];
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(text, "");
    // The prefix contains the failed condition exactly as written in the array's source, so
    // renaming anything in that expression changes this text.
    EXPECT_EQ(report.rfind("ASSERTION FAILED: index < m_data.count in ", 0), 0u) << report;
    EXPECT_NE(report.find("kovStringArray::operator[]"), std::string::npos) << report;
    EXPECT_NE(report.find(" at system/StringArray:"), std::string::npos) << report;
}

TEST(kovStringArray, RemoveAtOutOfRangeIsReportedAndChangesNothing)
{
    kovStringArray array;
    ASSERT_TRUE(array.Add("only"));
    testing::internal::CaptureStderr();
    // Capturing covers just this call, so the report examined below can only come from it.
    array.RemoveAt(1);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("index < m_data.count"), std::string::npos) << report;
    EXPECT_EQ(contents(array), (std::vector<std::string>{"only"}));
}
