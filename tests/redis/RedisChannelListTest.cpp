/*
 * Checks, without a Redis server, three pure conversions: a Redis channel name to the channel it
 * stands for, the text of a cluster's node list to the nodes in it, and a URL to host and port.
 * The first and last run as value-parameterized tests, one test per row of a table, while the node
 * list is one fixed text read once. The tests share no state, so a new case is just another row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "veskcore/redis/RedisChannelList.h"
#include "veskbase/redis/RedisConnection.h"

namespace {

struct ChannelCase {
    std::string name;
    // Empty when the name stands for no channel and must be left out.
    std::optional<std::string> channel;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChannelCase; a failure then shows the name instead of raw bytes.
void PrintTo(const ChannelCase& c, std::ostream* out)
{
    *out << c.name;
}

class RedisChannelOfName : public testing::TestWithParam<ChannelCase> {};

TEST_P(RedisChannelOfName, LeavesTheInternalNamesOut)
{
    EXPECT_EQ(veskcore::ChannelOfRedisName(GetParam().name), GetParam().channel);
}

// A presence name yields what follows its prefix, and nothing if that is empty. `_VESKY` lacks the
// dot after `_VESK`, so it stays an ordinary channel.
INSTANTIATE_TEST_SUITE_P(Names, RedisChannelOfName,
                         testing::Values(ChannelCase{"orders", "orders"},
                                         ChannelCase{"_VESK.PRESENCE.orders.new", "orders.new"},
                                         ChannelCase{"_VESK.PRESENCE.", std::nullopt},
                                         ChannelCase{"_VESK.PROBE", std::nullopt},
                                         ChannelCase{"_VESK.PUBSTATE.orders", std::nullopt},
                                         ChannelCase{"__redis__:invalidate", std::nullopt},
                                         ChannelCase{"__keyspace@0__:orders", "__keyspace@0__:orders"},
                                         ChannelCase{"_VESKY", "_VESKY"}));

TEST(RedisClusterNodes, ListsTheMembersThatCanBeAsked)
{
    // Of seven lines, those flagged fail, noaddr and handshake drop out; the replica stays.
    const std::string text =
        "e7d1 127.0.0.1:30001@40001 myself,master - 0 0 1 connected 0-5460\n"
        "67ed 127.0.0.1:30002@40002,node-b master - 0 1426238316232 2 connected 5461-10922\n"
        "292f 127.0.0.1:30003@40003 slave 67ed 0 1426238318243 3 connected\n"
        "824f 127.0.0.1:30004@40004 master,fail - 1426238317741 1426238316232 0 disconnected\n"
        "aaaa :0@0 master,noaddr - 0 0 0 disconnected\n"
        "bbbb 127.0.0.1:30005@40005 handshake - 0 0 0 connected\n"
        "cccc [::1]:30006@40006 master - 0 0 4 connected 10923-16383\n";
    const std::vector<veskcore::RedisNode> nodes = veskcore::ReadClusterNodes(text);
    // Must be an ASSERT: the indexing below would run past a shorter list.
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].server, (veskcore::RedisServer{"127.0.0.1", 30001}));
    EXPECT_TRUE(nodes[0].myself);
    // Nodes keep the order of the text, and `,node-b` and the bus port after `@` are ignored.
    EXPECT_EQ(nodes[1].server, (veskcore::RedisServer{"127.0.0.1", 30002}));
    EXPECT_FALSE(nodes[1].myself);
    EXPECT_EQ(nodes[2].server, (veskcore::RedisServer{"127.0.0.1", 30003}));
    EXPECT_EQ(nodes[3].server, (veskcore::RedisServer{"::1", 30006}));
    // The host is stored without brackets; Shown puts them back to set its colons apart from the
    // port.
    EXPECT_EQ(nodes[3].server.Shown(), "[::1]:30006");
}

struct ServerCase {
    std::string url;
    veskcore::RedisServer server;
};

void PrintTo(const ServerCase& c, std::ostream* out)
{
    *out << c.url;
}

class RedisServerOfUrl : public testing::TestWithParam<ServerCase> {};

TEST_P(RedisServerOfUrl, TakesHostAndPortWith6379AsTheDefault)
{
    EXPECT_EQ(veskcore::RedisServerOf(GetParam().url), GetParam().server);
}

// The scheme matches in either case.
INSTANTIATE_TEST_SUITE_P(Urls, RedisServerOfUrl,
                         testing::Values(ServerCase{"redis://127.0.0.1:7000", {"127.0.0.1", 7000}},
                                         ServerCase{"redis://bus", {"bus", 6379}},
                                         ServerCase{"REDIS://bus:1", {"bus", 1}},
                                         ServerCase{"redis://[::1]:7001", {"::1", 7001}},
                                         ServerCase{"redis://[::1]", {"::1", 6379}}));

}  // namespace
