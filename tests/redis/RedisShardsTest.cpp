#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "veskcore/redis/RedisShards.h"

namespace {

struct SlotCase {
    std::string channel;
    std::string hashed;  // the part that Redis hashes
    int slot;            // as CLUSTER KEYSLOT gives it; -1 where only the part hashed matters
};

void PrintTo(const SlotCase& c, std::ostream* out)
{
    *out << c.channel;
}

class RedisSlot : public testing::TestWithParam<SlotCase> {};

TEST_P(RedisSlot, IsTheSlotOfTheNameOrOfItsHashTag)
{
    const SlotCase& c = GetParam();
    EXPECT_EQ(veskcore::RedisSlotOf(c.channel), veskcore::RedisSlotOf(c.hashed));
    if (c.slot >= 0) {
        EXPECT_EQ(veskcore::RedisSlotOf(c.channel), c.slot);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, RedisSlot,
                         testing::Values(SlotCase{"123456789", "123456789", 12739},  // CRC-16/XMODEM's check value
                                         SlotCase{"orders", "orders", 105}, SlotCase{"quotes", "quotes", 3378},
                                         SlotCase{"a", "a", 15495}, SlotCase{"", "", 0},
                                         SlotCase{"{user1}.events", "user1", -1},
                                         SlotCase{"x{user1}{other}", "user1", -1},
                                         SlotCase{"{}.events", "{}.events", -1},  // an empty tag is none
                                         SlotCase{"{open", "{open", -1},
                                         SlotCase{"\xff\x80", "\xff\x80", -1}));

}  // namespace
