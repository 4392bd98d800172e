/*
 * Runs a table of channel names through CheckMqttChannelName twice, as a subscription and as a
 * publication, and compares both the verdict and the fault named in the reason. A second test pins
 * the size limit and its separate message. The tests share no state, and each table check starts
 * with an empty reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veskbase/mqtt/MqttChannelName.h"

namespace {

// The two faults are kept apart because one name can break a different rule in each direction:
// "a/#/b" is refused for the place of '#' when subscribing, but for having a wildcard at all when
// publishing.
struct Case {
    std::string name;
    std::string subscribeFault;  // "" when a subscription takes it
    std::string publishFault;    // "" when a publication takes it
};

TEST(MqttChannelName, FollowsMqttsTopicRules)
{
    // For a publication this fault comes before the others a name may have: "$SYS/#" is refused
    // for its '#', not for its '$'.
    const std::string wildcard = "a wildcard ('+' or '#') cannot be published to";
    // The row with a zero byte passes its length, 3, since the literal alone would end at "a", a
    // valid name. The bytes C2 85 are well-formed UTF-8 for U+0085, so that row expects the
    // control character fault.
    const std::vector<Case> cases{
        {"a", "", ""},
        {"a/b/c", "", ""},
        {"a b/c d", "", ""},  // blanks belong to MQTT topics
        {"/a//b/", "", ""},   // so do empty levels
        {"caf\xC3\xA9/\xE2\x82\xAC", "", ""},
        {"_VESK/PUBSTATE/a/p", "", ""},
        {"+", "", wildcard},
        {"#", "", wildcard},
        {"a/+/c", "", wildcard},
        {"a/#", "", wildcard},
        {"+/+/#", "", wildcard},
        {"$SYS/#", "", wildcard},
        {"$SYS/broker", "", "a topic starting with '$' is the broker's own"},
        {"", "the name is empty", "the name is empty"},
        {"a/#/b", "'#' may only stand as the last level", wildcard},
        {"##", "a wildcard must stand alone as a level", wildcard},
        {"a+/b", "a wildcard must stand alone as a level", wildcard},
        {"a/b#", "a wildcard must stand alone as a level", wildcard},
        {std::string("a\0b", 3), "it contains a control character", "it contains a control character"},
        {"a\nb", "it contains a control character", "it contains a control character"},
        {"a\x7F", "it contains a control character", "it contains a control character"},
        {"a\xC2\x85", "it contains a control character", "it contains a control character"},
        {"a\xFF", "it is not well-formed UTF-8", "it is not well-formed UTF-8"},
        {"a\xC3", "it is not well-formed UTF-8", "it is not well-formed UTF-8"},
        {"a\xC0\xAF", "it is not well-formed UTF-8", "it is not well-formed UTF-8"},        // overlong '/'
        {"a\xED\xA0\x80", "it is not well-formed UTF-8", "it is not well-formed UTF-8"},    // a surrogate
    };
    for (const Case& each : cases) {
        for (const bool subscribing : {true, false}) {
            const std::string& fault = subscribing ? each.subscribeFault : each.publishFault;
            std::string reason;
            EXPECT_EQ(veskcore::CheckMqttChannelName(each.name, subscribing, reason), fault.empty())
                << "'" << each.name << "' subscribing=" << subscribing << ": " << reason;
            if (!fault.empty()) {
                // The leading quote in the searched text ties the fault to the end of the quoted
                // name.
                EXPECT_NE(reason.find("' is not a valid channel name: " + fault), std::string::npos) << reason;
                EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;  // the name is escaped
            }
        }
    }
}

TEST(MqttChannelName, RefusesANameTooLongForThePresenceTopicWithItsSize)
{
    std::string reason;
    // MQTT stores a topic's length in two bytes, so 65535 is its ceiling; a name of 65000 bytes
    // stays 535 below it.
    EXPECT_TRUE(veskcore::CheckMqttChannelName(std::string(65000, 'a'), false, reason)) << reason;
    EXPECT_FALSE(veskcore::CheckMqttChannelName(std::string(65001, 'a'), true, reason));
    EXPECT_EQ(reason, "a name of 65001 bytes is not a valid channel name: the daemon takes at most 65000 bytes");
}

}  // namespace
