/*
 * Tests, without a server, the two functions that interpret connection reports. ChannelOfSubject
 * turns a subscription's subject into a channel name or into nothing, and ReadConnectionPage turns
 * a JSON reply into a ConnectionPage or a reason for its rejection. Both are driven by tables, and
 * a failure prints the input or the reason, so that the row can be found.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "veskcore/nats/ChannelList.h"

using veskcore::ChannelOfSubject;
using veskcore::ConnectionPage;
using veskcore::ReadConnectionPage;

// A reserved prefix counts only with its dot: "_INBOX.abc.*" is hidden, but "_INBOXES", "$LDSX"
// and "_GR_" are ordinary names. The presence prefix is cut off instead, and if nothing follows it
// there is no channel.
TEST(ChannelOfSubject, HidesInternalSubjectsAndNamesPublisherChannels)
{
    static const struct {
        const char* subject;
        const char* channel;  // null: no channel
    } cases[] = {
        {"orders.new", "orders.new"},
        {"prices.>", "prices.>"},
        {"_INBOX.abc.*", nullptr},
        {"$SYS.REQ.ACCOUNT.PING.CONNZ", nullptr},
        {"_R_.xyz", nullptr},
        {"_VESK.PROBE", nullptr},
        {"_VESK.PUBSTATE.orders", nullptr},
        {"_VESK.PRESENCE.orders.new", "orders.new"},
        {"_VESK.PRESENCE.", nullptr},
        {"_INBOXES", "_INBOXES"},
        // What leaf nodes and gateways subscribe to for each other, as a hub lists it.
        {"$LDS.bHKuJvcOUSisRedrTmuHTu", nullptr},
        {"$GR.*.>", nullptr},
        {"_GR_.>", nullptr},
        {"$LDSX", "$LDSX"},
        {"_GR_", "_GR_"},
        // JetStream's subjects are a public interface that users subscribe to.
        {"$JS.API.>", "$JS.API.>"},
        {"$JS.EVENT.ADVISORY.>", "$JS.EVENT.ADVISORY.>"},
    };
    for (const auto& c : cases) {
        const auto channel = ChannelOfSubject(c.subject);
        // A missing channel where one is expected compares as "(none)" and so fails with a
        // readable text, without reading an empty optional.
        if (c.channel == nullptr) EXPECT_FALSE(channel.has_value()) << c.subject;
        else EXPECT_EQ(channel.value_or("(none)"), c.channel) << c.subject;
    }
}

TEST(ReadConnectionPage, ReadsTheServersPage)
{
    // Shaped as nats-server 2.9 answers $SYS.REQ.ACCOUNT.PING.CONNZ with subscriptions.
    static const struct {
        // The id expected is the one under "server", as the second reply shows, whose data has an
        // empty one. In the first reply the second connection has no subscription list: it counts
        // as a connection but adds no subject. "_INBOX.x" stays in the result, since reading a
        // page does not filter subjects.
        const char* reply;
        const char* serverId;
        uint64_t total, offset, connections;
        std::vector<std::string> subjects;
    } cases[] = {
        {R"({"server":{"name":"N1","host":"127.0.0.1","id":"N1"},
            "data":{"server_id":"N1","num_connections":2,"total":1100,"offset":1024,"limit":1024,
            "connections":[{"cid":4,"subscriptions":2,"subscriptions_list":["a","_INBOX.x"]},{"cid":5,"subscriptions":0}]}})",
         "N1", 1100, 1024, 2, {"a", "_INBOX.x"}},
        // Every server's answer to a user of the system account.
        {R"({"server":{"name":"N2","host":"127.0.0.1","id":"N2"},
            "data":{"server_id":"","num_connections":0,"total":0,"offset":0,"limit":1024,"connections":null}})",
         "N2", 0, 0, 0, {}},
        // A page past the end of a server's connections.
        {R"({"server":{"id":"N3"},"data":{"server_id":"N3","total":2,"offset":1024,"limit":1024,"connections":[]}})",
         "N3", 2, 1024, 0, {}},
    };
    for (const auto& c : cases) {
        // A new page for each reply, so that no value of an earlier row can satisfy a later one.
        ConnectionPage page;
        std::string reason;
        ASSERT_TRUE(ReadConnectionPage(c.reply, page, reason)) << reason << "\n" << c.reply;
        EXPECT_EQ(page.serverId, c.serverId) << c.reply;
        EXPECT_EQ(page.total, c.total) << c.reply;
        EXPECT_EQ(page.offset, c.offset) << c.reply;
        EXPECT_EQ(page.connections, c.connections) << c.reply;
        EXPECT_EQ(page.subjects, c.subjects) << c.reply;
    }
}

TEST(ReadConnectionPage, RejectsWhatIsNoReport)
{
    // An array is valid JSON but is rejected with the same words as broken text. An id within
    // "data" does not replace a missing or empty one under "server". Connections that are absent
    // or an object are faults, whereas the null of the test above is an empty page. The escape
    // character of a server's description must arrive escaped in the reason.
    static const struct {
        const char* reply;
        const char* fault;
    } cases[] = {
        {"not json", "is not JSON"},
        {"[1,2]", "is not JSON"},
        {R"({"error":{"code":503,"description":"no \u001b escape"}})", "refused the connection report: no \\x1B escape"},
        {R"({"server":{}})", "has no data"},
        {R"({"data":{"server_id":"N","connections":[]}})", "lacks its server id"},
        {R"({"server":{"id":""},"data":{"server_id":"N","connections":[]}})", "lacks its server id"},
        {R"({"server":"N","data":{"connections":[]}})", "lacks its server id"},
        {R"({"server":{"id":"N"},"data":{"total":0}})", "lacks its server id or its connections"},
        {R"({"server":{"id":"N"},"data":{"connections":{}}})", "lacks its server id or its connections"},
    };
    for (const auto& c : cases) {
        ConnectionPage page;
        std::string reason;
        EXPECT_FALSE(ReadConnectionPage(c.reply, page, reason)) << c.reply;
        // Searches for a part of the reason, so the words around it may change.
        EXPECT_NE(reason.find(c.fault), std::string::npos) << reason;
    }
}
