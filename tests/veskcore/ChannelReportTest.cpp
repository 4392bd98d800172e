#include <gtest/gtest.h>

#include <string>

#include "veskcore/ChannelList.h"

using veskcore::ChannelOfSubject;
using veskcore::ConnectionPage;
using veskcore::ReadConnectionPage;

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
    };
    for (const auto& c : cases) {
        const auto channel = ChannelOfSubject(c.subject);
        if (c.channel == nullptr) EXPECT_FALSE(channel.has_value()) << c.subject;
        else EXPECT_EQ(channel.value_or("(none)"), c.channel) << c.subject;
    }
}

TEST(ReadConnectionPage, ReadsTheServersPage)
{
    // Shaped as nats-server 2.9 answers $SYS.REQ.ACCOUNT.PING.CONNZ with subscriptions.
    const std::string reply = R"({"server":{"name":"N1","host":"127.0.0.1","id":"N1"},
        "data":{"server_id":"N1","num_connections":2,"total":1100,"offset":1024,"limit":1024,
        "connections":[{"cid":4,"subscriptions":2,"subscriptions_list":["a","_INBOX.x"]},{"cid":5,"subscriptions":0}]}})";
    ConnectionPage page;
    std::string reason;
    ASSERT_TRUE(ReadConnectionPage(reply, page, reason)) << reason;
    EXPECT_EQ(page.serverId, "N1");
    EXPECT_EQ(page.total, 1100u);
    EXPECT_EQ(page.offset, 1024u);
    EXPECT_EQ(page.connections, 2u);
    EXPECT_EQ(page.subjects, (std::vector<std::string>{"a", "_INBOX.x"}));
}

TEST(ReadConnectionPage, RejectsWhatIsNoReport)
{
    static const struct {
        const char* reply;
        const char* fault;
    } cases[] = {
        {"not json", "is not JSON"},
        {"[1,2]", "is not JSON"},
        {R"({"error":{"code":503,"description":"no \u001b escape"}})", "refused the connection report: no \\x1B escape"},
        {R"({"server":{}})", "has no data"},
        {R"({"data":{"connections":[]}})", "lacks its server id"},
        {R"({"data":{"server_id":"N","connections":{}}})", "lacks its server id or its connections"},
    };
    for (const auto& c : cases) {
        ConnectionPage page;
        std::string reason;
        EXPECT_FALSE(ReadConnectionPage(c.reply, page, reason)) << c.reply;
        EXPECT_NE(reason.find(c.fault), std::string::npos) << reason;
    }
}
