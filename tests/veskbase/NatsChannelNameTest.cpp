/*
 * Pins the rules for NATS channel names and for matching a subject against a pattern.
 * CheckNatsChannelName gets a flag that is true for a subscription and false for a publication,
 * and fills a reason when it refuses. The tests look for the fault inside that reason, except for
 * the length limit, where the whole text is compared. NatsChannelMatches is tested apart, with
 * pairs of pattern and subject.
 */
#include <gtest/gtest.h>

#include <string>

#include "veskbase/nats/NatsChannelName.h"

using veskcore::CheckNatsChannelName;

TEST(CheckNatsChannelName, AcceptsSubjectsAndWildcardsForSubscriptions)
{
    // A wildcard is accepted as a whole token, with '>' at the end. Names under "_VESK." are not
    // reserved, and bytes above 127 pass.
    for (const char* name : {"a", "orders", "orders.new", "orders.*", "*", ">", "prices.>", "a.*.c", "*.*.>", "_VESK.PRESENCE.x",
                             "caf\xc3\xa9"}) {
        std::string reason;
        EXPECT_TRUE(CheckNatsChannelName(name, true, reason)) << name << ": " << reason;
    }
}

TEST(CheckNatsChannelName, RejectsMalformedNamesWithTheirFault)
{
    using namespace std::string_literals;
    // Tab and newline count as blanks, not as control characters. The literal "a\x01" "b" is split
    // because a hex escape takes in every hex digit that follows: unsplit, it would be the single
    // byte 0x1B after the 'a'. The s suffix keeps the zero byte and what follows it.
    static const struct {
        std::string name;
        const char* fault;
    } cases[] = {
        {"", "the name is empty"},
        {"a b", "it contains a blank"},
        {" a", "it contains a blank"},
        {"a\tb", "it contains a blank"},
        {"a\nb", "it contains a blank"},
        {"a\x01" "b", "it contains a control character"},
        {"a\0b"s, "it contains a control character"},
        {"a\x7f", "it contains a control character"},
        {".a", "empty token"},
        {"a.", "empty token"},
        {"a..b", "empty token"},
        {".", "empty token"},
        {"a.>.b", "'>' may only stand as the last token"},
        {">.a", "'>' may only stand as the last token"},
        {"a*b", "a wildcard must stand alone as a token"},
        {"a.b>", "a wildcard must stand alone as a token"},
        {"**", "a wildcard must stand alone as a token"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_FALSE(CheckNatsChannelName(c.name, true, reason)) << c.name;
        EXPECT_NE(reason.find(c.fault), std::string::npos) << "reason: " << reason;
        EXPECT_NE(reason.find("is not a valid channel name"), std::string::npos) << reason;
    }
}

// A longer subscription line makes the daemon drop the whole connection.
TEST(CheckNatsChannelName, RefusesANameLongerThanTheDaemonsProtocolLine)
{
    std::string reason;
    // Both sides of the limit are tried, 4000 and 4001. The refusal gives the size in place of the
    // name, which would flood the output.
    EXPECT_TRUE(CheckNatsChannelName(std::string(4000, 'a'), true, reason)) << reason;
    EXPECT_FALSE(CheckNatsChannelName(std::string(4001, 'a'), true, reason));
    EXPECT_EQ(reason, "a name of 4001 bytes is not a valid channel name: the daemon takes at most 4000 bytes");
}

TEST(CheckNatsChannelName, ShowsTheNameEscapedInTheReason)
{
    std::string reason;
    EXPECT_FALSE(CheckNatsChannelName("a\x1b[2Jb c", true, reason));
    // Sent raw, the sequence ESC [2J would clear the screen of a terminal showing the reason.
    EXPECT_EQ(reason.find('\x1b'), std::string::npos) << reason;
    EXPECT_NE(reason.find("'a\\x1B[2Jb c'"), std::string::npos) << reason;
}

TEST(CheckNatsChannelName, RefusesWildcardsForPublication)
{
    // These four names are accepted for subscriptions in the first test, so the flag alone
    // decides.
    for (const char* name : {"*", ">", "orders.*", "prices.>"}) {
        std::string reason;
        EXPECT_FALSE(CheckNatsChannelName(name, false, reason)) << name;
        EXPECT_NE(reason.find("a wildcard cannot be published to"), std::string::npos) << reason;
    }
    std::string reason;
    EXPECT_TRUE(CheckNatsChannelName("orders.new", false, reason)) << reason;
}

TEST(NatsChannelMatches, MatchesTokenByTokenAsTheDaemonDoes)
{
    // '*' stands for exactly one token and '>' for one or more. Thus "*.>" does not match "a": '*'
    // takes the only token and '>' is left with none. The "orders.newer" and "orders.ne" rows
    // catch a comparison that stops at a common prefix.
    static const struct {
        const char* pattern;
        const char* subject;
        bool matches;
    } cases[] = {
        {"orders", "orders", true},
        {"orders", "orders.new", false},
        {"orders.new", "orders", false},
        {"orders.new", "orders.newer", false},
        {"orders.new", "orders.ne", false},
        {"orders.*", "orders.new", true},
        {"orders.*", "orders", false},
        {"orders.*", "orders.new.x", false},
        {"*", "orders", true},
        {"*", "orders.new", false},
        {"*.new", "orders.new", true},
        {"a.*.c", "a.b.c", true},
        {"a.*.c", "a.b.d", false},
        {"orders.>", "orders.new", true},
        {"orders.>", "orders.new.x.y", true},
        {"orders.>", "orders", false},
        {">", "orders", true},
        {">", "_VESK.PRESENCE.orders", true},
        {"*.>", "a", false},
        {"*.>", "a.b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veskcore::NatsChannelMatches(c.pattern, c.subject), c.matches) << c.pattern << " against " << c.subject;
}
