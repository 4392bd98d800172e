// The nats-server fixtures, checked with a real libnats client.

#include <nats/nats.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/NatsServer.h"

namespace {

// Gives nullptr on failure without failing the test, so that tests can also expect a refusal. The
// caller destroys the connection.
natsConnection* connectTo(const std::string& url)
{
    natsConnection* connection = nullptr;
    natsStatus status = natsConnection_ConnectTo(&connection, url.c_str());
    return status == NATS_OK ? connection : nullptr;
}

// A connection whose attempt gives up after `milliseconds` without the server's greeting.
natsConnection* connectWithin(const std::string& url, int64_t milliseconds)
{
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    // The chain stops at the first option call that fails, with `connection` still null from its
    // initialization; the body runs only when the connection attempt itself failed.
    if (natsOptions_Create(&options) == NATS_OK && natsOptions_SetURL(options, url.c_str()) == NATS_OK &&
        natsOptions_SetTimeout(options, milliseconds) == NATS_OK &&
        natsConnection_Connect(&connection, options) != NATS_OK) {
        connection = nullptr;
    }
    natsOptions_Destroy(options);
    return connection;
}

// True when a message published through `publishUrl` reaches a subscriber on `subscribeUrl`.
// Interest crosses a route asynchronously, so the message is sent again until it arrives.
bool messageTravels(const std::string& subscribeUrl, const std::string& publishUrl)
{
    natsConnection* subscriber = connectTo(subscribeUrl);
    natsConnection* publisher = connectTo(publishUrl);
    natsSubscription* subscription = nullptr;
    bool arrived = false;
    // The flush waits for the server's answer, so the subscription is registered there before the
    // first message goes out.
    if (subscriber && publisher &&
        natsConnection_SubscribeSync(&subscription, subscriber, "routed") == NATS_OK &&
        natsConnection_Flush(subscriber) == NATS_OK) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!arrived && std::chrono::steady_clock::now() < deadline) {
            natsConnection_PublishString(publisher, "routed", "hello");
            natsConnection_Flush(publisher);
            natsMsg* message = nullptr;
            // Waits up to 100 ms for a message, which also paces the resending. A timeout is no
            // failure; the loop publishes again until the 10 s are over.
            if (natsSubscription_NextMsg(&message, subscription, 100) == NATS_OK) {
                // The payload is compared by its length, not as a terminated string.
                arrived = std::string(natsMsg_GetData(message), natsMsg_GetDataLength(message)) == "hello";
                natsMsg_Destroy(message);
            }
        }
    }
    // Reached on success and failure alike, so a refused connection does not leak the other one.
    // The subscription goes before the connection it belongs to.
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(publisher);
    natsConnection_Destroy(subscriber);
    return arrived;
}

// How many servers a client of `url` knows of; -1 when it cannot connect.
int serversKnownTo(const std::string& url)
{
    natsConnection* connection = connectTo(url);
    if (connection == nullptr) return -1;
    char** servers = nullptr;
    int count = -1;
    if (natsConnection_GetServers(connection, &servers, &count) == NATS_OK) {
        // The library hands over both the array and each string in it, so the strings are freed
        // first and then the array.
        for (int i = 0; i < count; ++i) free(servers[i]);
        free(servers);
    }
    natsConnection_Destroy(connection);
    return count;
}

// Checks the URL against the port and then proves with a client that something speaking the NATS
// protocol listens there.
TEST(NatsServer, AcceptsALibnatsClientOnItsLoopbackPort)
{
    NatsServer server;
    EXPECT_EQ(server.Url(), "nats://127.0.0.1:" + std::to_string(server.Port()));
    natsConnection* connection = connectTo(server.Url());
    ASSERT_NE(connection, nullptr);
    natsConnection_Destroy(connection);
}

// Both servers are alive at the comparison, so the second had to choose its port while the first
// was using its own.
TEST(NatsServer, TwoServersGetPortsOfTheirOwn)
{
    NatsServer first;
    NatsServer second;
    EXPECT_NE(first.Port(), second.Port());
}

// The server tells each client its payload limit on connecting, so reading 2000 back shows that
// the extra text reached the server through its file.
TEST(NatsServer, AppliesItsExtraConfiguration)
{
    NatsServer server("max_payload: 2000\n");
    natsConnection* connection = connectTo(server.Url());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(natsConnection_GetMaxPayload(connection), 2000);
    natsConnection_Destroy(connection);
}

TEST(NatsServer, RefusesClientsWhileStoppedAndRestartsOnTheSamePort)
{
    NatsServer server;
    int port = server.Port();
    server.Stop();
    EXPECT_EQ(server.Pid(), -1);
    // The port outlives the process, so Url() still names the place where the server was and the
    // client is refused there.
    EXPECT_EQ(connectTo(server.Url()), nullptr);

    server.Restart();
    EXPECT_EQ(server.Port(), port);
    EXPECT_NE(server.Pid(), -1);
    natsConnection* connection = connectTo(server.Url());
    ASSERT_NE(connection, nullptr);
    natsConnection_Destroy(connection);
    EXPECT_NE(server.Log().find("Server is ready"), std::string::npos) << server.Log();
}

// The two limits differ, so 3000 can only come from the second configuration.
TEST(NatsServer, RestartsOnTheSamePortWithAChangedConfiguration)
{
    NatsServer server("max_payload: 2000\n");
    const int port = server.Port();
    server.Restart("max_payload: 3000\n");
    EXPECT_EQ(server.Port(), port);
    natsConnection* connection = connectTo(server.Url());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(natsConnection_GetMaxPayload(connection), 3000);
    natsConnection_Destroy(connection);
}

// Tightens the permissions of a connected user and checks that the same connection feels it. After
// the reload the user may subscribe to "a" only, so "b" has to be refused.
TEST(NatsServer, ReloadsAChangedConfigurationAndKeepsItsClients)
{
    NatsServer server("authorization { users = [ { user: u, password: pw } ] }\n");
    natsConnection* connection = connectTo("nats://u:pw@127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(server.Reload("authorization { users = [ { user: u, password: pw, permissions: { subscribe: \"a\" } } ] }\n"));
    natsSubscription* subscription = nullptr;
    // This succeeds although the subject is forbidden: the call only sends the request, and the
    // server's refusal comes back later.
    ASSERT_EQ(natsConnection_SubscribeSync(&subscription, connection, "b"), NATS_OK);
    // The server answers in order, so once this round trip is over its refusal of "b" has been
    // received and can be read as the last error.
    EXPECT_EQ(natsConnection_FlushTimeout(connection, 2000), NATS_OK);
    const char* text = nullptr;
    EXPECT_EQ(natsConnection_GetLastError(connection, &text), NATS_NOT_PERMITTED) << "the reloaded permissions stand";
    natsStatistics* statistics = nullptr;
    uint64_t reconnects = 0;
    ASSERT_EQ(natsStatistics_Create(&statistics), NATS_OK);
    ASSERT_EQ(natsConnection_GetStats(connection, statistics), NATS_OK);
    ASSERT_EQ(natsStatistics_GetCounts(statistics, nullptr, nullptr, nullptr, nullptr, &reconnects), NATS_OK);
    // A client that had been dropped and had reconnected would also see the new permissions; zero
    // reconnects shows that the connection was kept.
    EXPECT_EQ(reconnects, 0u);
    natsStatistics_Destroy(statistics);
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection);
}

TEST(NatsServer, APausedServerGreetsNoClientUntilResumedAndStillStops)
{
    NatsServer server;
    server.Pause();
    // The kernel still completes the TCP connection for a paused process, so the attempt fails
    // only for want of a greeting, after 300 ms.
    EXPECT_EQ(connectWithin(server.Url(), 300), nullptr);
    server.Resume();
    natsConnection* connection = connectWithin(server.Url(), 2000);
    ASSERT_NE(connection, nullptr);
    natsConnection_Destroy(connection);

    // A paused process cannot act on SIGTERM, so Stop() has to resume it first. The exit message
    // in the log shows that the server shut down by itself and was not killed.
    server.Pause();
    server.Stop();
    EXPECT_EQ(server.Pid(), -1);
    EXPECT_NE(server.Log().find("Server Exiting"), std::string::npos) << "not stopped by SIGTERM:\n" << server.Log();
}

TEST(NatsServer, KillEndsTheProcessAtOnce)
{
    NatsServer server;
    // Saved beforehand, because Pid() gives -1 after Kill().
    pid_t pid = server.Pid();
    server.Kill();
    EXPECT_EQ(server.Pid(), -1);
    // Signal 0 sends nothing and only asks whether the process exists. A dead child that has not
    // been waited for still exists, so -1 shows it was reaped.
    EXPECT_EQ(kill(pid, 0), -1) << "the killed server was not reaped";
    EXPECT_EQ(connectTo(server.Url()), nullptr);
}

// The first argument is the subscriber's server: the messages go from server 2 to server 0 and
// then from server 1 to server 2.
TEST(NatsCluster, RoutesMessagesBetweenAnyTwoServers)
{
    NatsCluster cluster;
    ASSERT_EQ(cluster.Size(), 3);
    EXPECT_EQ(cluster.Urls(), cluster.Url(0) + "," + cluster.Url(1) + "," + cluster.Url(2));
    EXPECT_TRUE(messageTravels(cluster.Url(0), cluster.Url(2)));
    EXPECT_TRUE(messageTravels(cluster.Url(2), cluster.Url(1)));
}

// The count includes the server the client is connected to, hence 3 and not 2.
TEST(NatsCluster, AnnouncesEveryServerToAClientOfOne)
{
    NatsCluster cluster;
    EXPECT_EQ(serversKnownTo(cluster.Url(1)), 3);
}

// The routes work as in an advertised cluster, but the client knows just the one server it
// connected to.
TEST(NatsCluster, AnUnadvertisedClusterRoutesMessagesButAnnouncesNoOtherServer)
{
    NatsCluster cluster(3, "", NatsCluster::Unadvertised);
    EXPECT_TRUE(messageTravels(cluster.Url(0), cluster.Url(2)));
    EXPECT_TRUE(messageTravels(cluster.Url(2), cluster.Url(1)));
    EXPECT_EQ(serversKnownTo(cluster.Url(1)), 1);
}

TEST(NatsCluster, RestoresTheRoutesOfARestartedMember)
{
    NatsCluster cluster;
    cluster[1].Stop();
    // With server 1 stopped, the two others must each come down to 1 route and 2 announced
    // servers. Waiting for that first keeps the next wait from being satisfied by the state before
    // the stop.
    EXPECT_TRUE(cluster.WaitForRoutes());
    // The configuration file is unchanged, so the member returns on its old route and monitoring
    // ports, where the others and the fixture look for it.
    cluster[1].Restart();
    EXPECT_TRUE(cluster.WaitForRoutes());
    EXPECT_TRUE(messageTravels(cluster.Url(0), cluster.Url(1)));
}

TEST(NatsCluster, AppliesTheExtraConfigurationToEveryServer)
{
    NatsCluster cluster(2, "max_payload: 3000\n");
    ASSERT_EQ(cluster.Size(), 2);
    for (int i = 0; i < cluster.Size(); ++i) {
        natsConnection* connection = connectTo(cluster.Url(i));
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(natsConnection_GetMaxPayload(connection), 3000);
        natsConnection_Destroy(connection);
    }
}

// A leaf node connection carries messages both ways but does not make the two servers one cluster,
// so each side's client knows a single server.
TEST(NatsHubAndLeaf, RoutesMessagesBothWaysAndAnnouncesNeither)
{
    NatsHubAndLeaf servers;
    EXPECT_TRUE(messageTravels(servers.Hub().Url(), servers.Leaf().Url()));
    EXPECT_TRUE(messageTravels(servers.Leaf().Url(), servers.Hub().Url()));
    EXPECT_EQ(serversKnownTo(servers.Hub().Url()), 1);
    EXPECT_EQ(serversKnownTo(servers.Leaf().Url()), 1);
}

}  // namespace
