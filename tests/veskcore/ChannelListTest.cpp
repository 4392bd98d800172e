/*
 * Checks the channel list that a connector reports against real NATS servers. Plain NatsClient
 * connections subscribe to subjects and flush, so that the server has processed their
 * subscriptions; then a connector is obtained through ConnectShared and listOf compares its names
 * with the expected ones. The cases range from no subscription at all, through hidden, repeated
 * and oddly spelled subjects, to clusters and reports longer than one page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BusClient.h"
#include "tests/support/NatsServer.h"

namespace {

// Sorting makes the result independent of the order in which servers report, so expected lists are
// written in byte order. Repeated names are kept, which lets a channel listed twice fail the
// comparison. A failed call is only recorded, and the comparison in the caller still runs.
std::vector<std::string> listOf(IVESKConnector* connector)
{
    kovStringArray channels;
    EXPECT_TRUE(connector->GetChannelList(channels)) << LastError();
    std::vector<std::string> names;
    for (uint32 i = 0; i < channels.GetCount(); ++i) names.emplace_back(channels[i]);
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(ChannelList, ListsTheSubscriptionsOfOtherClients)
{
    NatsServer server;
    NatsClient other(server.Url());
    for (const char* subject : {"orders.new", "prices.>", "alerts.*"}) other.Subscribe(subject);
    other.Flush();
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    // The smart pointer is tested through its operator!. The assertion ends the test here, because
    // listOf would dereference a null pointer.
    ASSERT_FALSE(!connector);
    // The parentheses around the list keep the macro from splitting it at its commas.
    EXPECT_EQ(listOf(connector.operator->()), (Names{"alerts.*", "orders.new", "prices.>"}));
}

TEST(ChannelList, IsEmptyForADaemonWithoutChannels)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    EXPECT_EQ(listOf(connector.operator->()), Names{});
}

TEST(ChannelList, HidesInternalSubjectsButNamesThePublishersChannels)
{
    NatsServer server;
    NatsClient other(server.Url());
    // Two of the seven subjects may surface: "visible" as it is, and "_VESK.PRESENCE.quotes.eur"
    // without its prefix, as "quotes.eur".
    for (const char* subject : {"_INBOX.abc.*", "_R_.xyz", "_VESK.PROBE", "_VESK.PUBSTATE.orders", "_VESK.PRESENCE.quotes.eur",
                                "$SYS.SOMETHING", "visible"})
        other.Subscribe(subject);
    other.Flush();
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    EXPECT_EQ(listOf(connector.operator->()), (Names{"quotes.eur", "visible"}));
}

TEST(ChannelList, NamesEachChannelOnce)
{
    NatsServer server;
    NatsClient first(server.Url());
    NatsClient second(server.Url());
    // Two clients with three subscriptions each, and the connector's own one below, make seven
    // that lead to the same name.
    for (NatsClient* client : {&first, &second}) {
        client->Subscribe("shared");
        client->Subscribe("shared");
        client->Subscribe("_VESK.PRESENCE.shared");
        client->Flush();
    }
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> own;
    ASSERT_TRUE(connector->Subscribe("shared", 1, &own)) << LastError();
    EXPECT_EQ(listOf(connector.operator->()), Names{"shared"});
}

TEST(ChannelList, EscapesTheNames)
{
    NatsServer server;
    NatsClient other(server.Url());
    // The escape byte comes back as the four characters \x1B, while the two UTF-8 bytes of the
    // last letter pass unchanged.
    other.Subscribe("odd.\x1b[2J.caf\xc3\xa9");
    other.Flush();
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    EXPECT_EQ(listOf(connector.operator->()), Names{"odd.\\x1B[2J.caf\xc3\xa9"});
}

TEST(ChannelList, UnitesTheChannelsOfEveryServerOfTheCluster)
{
    NatsCluster cluster(3);
    NatsClient onSecond(cluster.Url(1));
    NatsClient onThird(cluster.Url(2));
    onSecond.Subscribe("on.second");
    onSecond.Subscribe("everywhere");
    onThird.Subscribe("on.third");
    onThird.Subscribe("everywhere");
    onSecond.Flush();
    onThird.Flush();
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(cluster.Url(0), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> own;
    // Adds a channel on the lister's own server, so that its name has to be united with those of
    // the two others.
    ASSERT_TRUE(connector->Subscribe("on.first", 1, &own)) << LastError();
    EXPECT_EQ(listOf(connector.operator->()), (Names{"everywhere", "on.first", "on.second", "on.third"}));
}

TEST(ChannelList, ReadsEveryPageOfALargeReport)
{
    // The server reports 1,024 connections per page; a member of a cluster that announces no
    // other member is asked for every page too, through the member that the lister knows.
    NatsServer server;
    NatsCluster cluster(3, "", NatsCluster::Unadvertised);
    const struct {
        std::string crowd;  // where the clients connect
        std::string asked;  // where the lister connects
    } deployments[] = {{server.Url(), server.Url()}, {cluster.Url(2), cluster.Url(0)}};
    for (const auto& deployment : deployments) {
        // 76 more than one page holds, so a lister that stopped after the first page would miss
        // names.
        constexpr int kClients = 1100;
        std::vector<std::unique_ptr<NatsClient>> clients;
        Names expected;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<NatsClient>(deployment.crowd));
            expected.push_back("client." + std::to_string(i));
            clients.back()->Subscribe(expected.back());
        }
        for (auto& client : clients) client->Flush();
        // Sorted as text like the result of listOf: "client.10" comes before "client.2".
        std::sort(expected.begin(), expected.end());
        draSmartPointer<IVESKConnector> connector;
        ConnectShared(deployment.asked, connector);
        ASSERT_FALSE(!connector);
        EXPECT_EQ(listOf(connector.operator->()), expected) << "clients on " << deployment.crowd << ", asking " << deployment.asked;
    }
}
