/*
 * Checks a reference-counted map from 32-bit keys to texts through its interface. Each test gets a
 * fresh map from the fixture, fills it with SetAt and reads it back with Lookup into a kovString.
 * The fixture owns one reference, so a test that gains another must release it before it ends.
 */
#include "system/MapU32ToString.h"

#include <gtest/gtest.h>

#include <string>

#include "system/Output.h"

namespace {

// The creator's reference, given back at the end of the test.
class MapFixture : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(create_IKOVMapU32ToString(&m_map)); }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp has failed, and the pointer may then
        // still be null.
        if (m_map != nullptr) {
            // Release returns the count that remains, so zero shows that the test left no
            // reference behind.
            EXPECT_EQ(m_map->Release(), 0u);
        }
    }

    IKOVMapU32ToString* m_map = nullptr;
};

}  // namespace

TEST_F(MapFixture, LookupGivesTheStoredText)
{
    ASSERT_TRUE(m_map->SetAt(1, "orders.*"));
    ASSERT_TRUE(m_map->SetAt(2, "prices.>"));
    kovString text;
    ASSERT_TRUE(m_map->Lookup(1, text));
    EXPECT_STREQ(text.c_str(), "orders.*");
    ASSERT_TRUE(m_map->Lookup(2, text));
    EXPECT_STREQ(text.c_str(), "prices.>");
}

TEST_F(MapFixture, UnknownKeyLeavesTheTextUnchanged)
{
    ASSERT_TRUE(m_map->SetAt(1, "orders"));
    kovString text("before");
    EXPECT_FALSE(m_map->Lookup(7, text));
    EXPECT_STREQ(text.c_str(), "before");
}

TEST_F(MapFixture, SetAtReplacesTheTextOfAKey)
{
    ASSERT_TRUE(m_map->SetAt(3, "first"));
    ASSERT_TRUE(m_map->SetAt(3, "second"));
    kovString text;
    ASSERT_TRUE(m_map->Lookup(3, text));
    EXPECT_STREQ(text.c_str(), "second");
}

TEST_F(MapFixture, SetAtStoresACopy)
{
    char buffer[] = "orders";
    ASSERT_TRUE(m_map->SetAt(1, buffer));
    // Changing the caller's buffer after SetAt would show in the lookup if the map had kept the
    // pointer.
    buffer[0] = 'X';
    kovString text;
    ASSERT_TRUE(m_map->Lookup(1, text));
    EXPECT_STREQ(text.c_str(), "orders");
}

TEST_F(MapFixture, ManyKeysKeepTheirTexts)
{
    // The largest key is 9999 * 7919 = 79182081, which fits in 32 bits, so no two keys coincide
    // and none replaces another's text.
    for (uint32 key = 0; key < 10000; ++key)
        ASSERT_TRUE(m_map->SetAt(key * 7919u, std::to_string(key).c_str()));
    for (uint32 key = 0; key < 10000; ++key) {
        kovString text;
        ASSERT_TRUE(m_map->Lookup(key * 7919u, text));
        EXPECT_STREQ(text.c_str(), std::to_string(key).c_str());
    }
}

TEST_F(MapFixture, AnswersItsOwnInterfaceOnly)
{
    void* part = nullptr;
    ASSERT_TRUE(m_map->QueryInterface("IKOVMapU32ToString", &part));
    EXPECT_EQ(part, m_map);
    // The successful query added a reference; giving it back leaves the fixture's one.
    EXPECT_EQ(m_map->Release(), 1u);

    // Starts from a non-null value so that the check below proves the failed query cleared it.
    part = &part;
    EXPECT_FALSE(m_map->QueryInterface("IVESKEventSink", &part));
    EXPECT_EQ(part, nullptr);
    EXPECT_STREQ(kovGetLastError(), "interface 'IVESKEventSink' is not available");
}
