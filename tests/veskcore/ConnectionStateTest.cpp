/*
 * Checks what sinks hear when the connection to the daemon is lost and comes back. RecordingSink
 * objects are registered with subscriptions, servers are stopped and restarted, and the recorded
 * states are compared as a whole sequence, false for lost and true for connected. A sink added
 * during an undisturbed connection hears no state at first, so the sequences begin with the loss.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BusClient.h"
#include "RecordingSink.h"
#include "tests/support/NatsServer.h"

using States = std::vector<bool>;

TEST(ConnectionState, EverySinkHearsTheLossAndTheReturnAndEventsFlowAgain)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    RecordingSink first;
    RecordingSink second;
    draSmartPointer<IVESKSubscription> orders;
    draSmartPointer<IVESKSubscription> quotes;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    ASSERT_TRUE(connector->Subscribe("quotes.*", 1, &quotes)) << LastError();
    const uint32 firstHandle = orders->AddSink(1, &first);
    const uint32 secondHandle = quotes->AddSink(2, &second);

    server.Stop();
    // Both sinks must have heard the loss before the restart; otherwise the server might be back
    // before it was noticed.
    EXPECT_TRUE(first.WaitForConnectionStates(1));
    EXPECT_TRUE(second.WaitForConnectionStates(1));
    // The result is dropped on purpose. It only gives a wrong second state 1.5 seconds to appear,
    // which the exact comparison below would then show.
    first.WaitForConnectionStates(2, 1.5);  // many reconnection attempts fail meanwhile
    server.Restart();
    EXPECT_TRUE(first.WaitForConnectionStates(2));
    EXPECT_TRUE(second.WaitForConnectionStates(2));
    EXPECT_EQ(first.ConnectionStates(), (States{false, true}));
    EXPECT_EQ(second.ConnectionStates(), (States{false, true}));

    NatsClient publisher(server.Url());
    publisher.Publish("orders", "after the return");
    publisher.Publish("quotes.eur", "after the return");
    EXPECT_TRUE(first.WaitForEvents(1));
    EXPECT_TRUE(second.WaitForEvents(1));
    // The sinks are local objects, so they are taken out of their subscriptions before they end.
    orders->RemoveSink(firstHandle);
    quotes->RemoveSink(secondHandle);
    // The cookie is the first argument of AddSink. Each sink must get back its own in every
    // record, of states as well as events.
    for (const SinkRecord& record : first.Records()) EXPECT_EQ(record.cookie, 1u);
    for (const SinkRecord& record : second.Records()) EXPECT_EQ(record.cookie, 2u);
}

TEST(ConnectionState, ASinkAddedWhileTheDaemonIsGoneHearsItFirst)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> orders;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    RecordingSink watcher;
    const uint32 watcherHandle = orders->AddSink(1, &watcher);
    server.Stop();
    // Shows that the client itself has noticed the loss, so the next sink is really added while
    // disconnected.
    ASSERT_TRUE(watcher.WaitForConnectionStates(1));

    RecordingSink late;
    const uint32 lateHandle = orders->AddSink(2, &late);
    ASSERT_TRUE(late.WaitForConnectionStates(1));
    // The loss came before this sink was registered, so it is told the present state and not a
    // change.
    EXPECT_EQ(late.ConnectionStates(), States{false});
    server.Restart();
    EXPECT_TRUE(late.WaitForConnectionStates(2));
    EXPECT_EQ(late.ConnectionStates(), (States{false, true}));
    orders->RemoveSink(lateHandle);
    orders->RemoveSink(watcherHandle);
}

TEST(ConnectionState, FailsOverToAnotherServerOfTheCluster)
{
    NatsCluster cluster(3);
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(cluster.Url(0), connector);  // the others it learns from the cluster
    ASSERT_FALSE(!connector);
    RecordingSink sink;
    draSmartPointer<IVESKSubscription> orders;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    const uint32 handle = orders->AddSink(1, &sink);
    cluster[0].Stop();
    // Server 0 stays down, so the second state can only come from a connection to another member.
    EXPECT_TRUE(sink.WaitForConnectionStates(2));
    EXPECT_EQ(sink.ConnectionStates(), (States{false, true}));

    // Interest crosses the routes asynchronously: publish until the event arrives.
    NatsClient publisher(cluster.Url(2));
    bool arrived = false;
    // At most 100 attempts of 0.1 seconds, about ten seconds in all. An event published before the
    // subscription is known across the route is not delivered later, so a single one would not do.
    for (int attempt = 0; attempt < 100 && !arrived; ++attempt) {
        publisher.Publish("orders", "after the fail-over");
        arrived = sink.WaitForEvents(1, 0.1);
    }
    EXPECT_TRUE(arrived);
    orders->RemoveSink(handle);
}
