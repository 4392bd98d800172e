// The MQTT transport inside the process, as the program loads the bus client: its network
// thread delivering while the test's thread subscribes, ends and restarts the broker. Run by
// the thread sanitizer build.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "MqttE2E.h"
#include "tests/veskcore/BusClient.h"
#include "tests/veskcore/RecordingSink.h"

namespace {

using States = std::vector<bool>;

// Publishes on `topic` until `done` holds, a message every 20 ms, for at most 10 s.
bool PublishUntil(IVESKConnector& connector, const char* topic, const std::function<bool()>& done)
{
    return WaitUntil([&] {
        connector.Publish(topic, nullptr, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    });
}

TEST(MqttTransport, EverySinkHearsTheLossAndTheReturnOfTheBrokerAndEventsFlowAgain)
{
    MosquittoBroker broker;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(broker.Url(), connector);
    ASSERT_FALSE(!connector);
    RecordingSink first;
    RecordingSink second;
    draSmartPointer<IVESKSubscription> orders;
    draSmartPointer<IVESKSubscription> quotes;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    ASSERT_TRUE(connector->Subscribe("quotes/+", 1, &quotes)) << LastError();
    const uint32 firstHandle = orders->AddSink(1, &first);
    const uint32 secondHandle = quotes->AddSink(2, &second);

    broker.Kill();
    EXPECT_TRUE(first.WaitForConnectionStates(1));
    EXPECT_TRUE(second.WaitForConnectionStates(1));
    broker.Restart();
    EXPECT_TRUE(first.WaitForConnectionStates(2));
    EXPECT_TRUE(second.WaitForConnectionStates(2));
    EXPECT_EQ(first.ConnectionStates(), (States{false, true}));
    EXPECT_EQ(second.ConnectionStates(), (States{false, true}));

    // Restored means subscribed again: what comes now is heard.
    MosquittoPub(broker, {"-t", "orders", "-m", "after the return"});
    MosquittoPub(broker, {"-t", "quotes/eur", "-m", "after the return"});
    EXPECT_TRUE(first.WaitForEvents(1));
    EXPECT_TRUE(second.WaitForEvents(1));
    orders->RemoveSink(firstHandle);
    quotes->RemoveSink(secondHandle);
}

// Two subscriptions to one filter share the broker's one subscription: the end of one leaves
// the other hearing every event.
TEST(MqttTransport, SubscriptionsToTheSameFilterEndApart)
{
    MosquittoBroker broker;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(broker.Url(), connector);
    ASSERT_FALSE(!connector);
    RecordingSink staying;
    RecordingSink leaving;
    draSmartPointer<IVESKSubscription> kept;
    draSmartPointer<IVESKSubscription> ended;
    ASSERT_TRUE(connector->Subscribe("shared/#", 1, &kept)) << LastError();
    ASSERT_TRUE(connector->Subscribe("shared/#", 1, &ended)) << LastError();
    const uint32 keptHandle = kept->AddSink(1, &staying);
    const uint32 endedHandle = ended->AddSink(2, &leaving);
    ASSERT_TRUE(connector->Publish("shared/a", "one", "1", 1)) << LastError();
    ASSERT_TRUE(staying.WaitForEvents(1));
    ASSERT_TRUE(leaving.WaitForEvents(1));
    ended->RemoveSink(endedHandle);
    ended.Release();
    ASSERT_TRUE(connector->Publish("shared/a", "two", "2", 1)) << LastError();
    ASSERT_TRUE(staying.WaitForEvents(2));
    EXPECT_EQ(staying.Events()[0].id, "one");  // the id travels as the user property Vesk-Event-Id
    EXPECT_EQ(staying.Events()[1].id, "two");
    EXPECT_EQ(leaving.Events().size(), 1u);
    kept->RemoveSink(keptHandle);
}

// Subscriptions made and ended again and again while a publisher floods their filter: each
// end returns once its feed is called no more, whatever the network thread is delivering. Each
// sink goes with its round, so that a late call is a use after its end, which the sanitizer
// builds catch.
TEST(MqttTransport, SubscriptionsEndWhileEventsStreamIn)
{
    MosquittoBroker broker;
    ChildProcess publisher(PublishArgs({"--rate=0", "flood"}), DaemonEnv(broker));
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(broker.Url(), connector);
    ASSERT_FALSE(!connector);
    for (int round = 0; round < 20; ++round) {
        RecordingSink sink;
        draSmartPointer<IVESKSubscription> subscription;
        // Mostly the filter that the round before ended: the broker must take the end first.
        ASSERT_TRUE(connector->Subscribe(round % 4 == 3 ? "#" : "flood", 1, &subscription)) << LastError();
        const uint32 handle = subscription->AddSink(1, &sink);
        ASSERT_TRUE(sink.WaitForEvents(1)) << publisher.Stderr();
        EXPECT_TRUE(subscription->RemoveSink(handle));
        subscription.Release();
        EXPECT_EQ(sink.References(), 1u);  // the subscription let go of it
    }
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
}

// The broker's answers are read apart from the sinks' calls: a sink subscribes from the call of
// an event, the broker's refusal comes back to it there, and the events go on.
TEST(MqttTransport, ASinkSubscribesFromItsEventsCallAndHearsTheBrokersAnswer)
{
    MosquittoSetup setup;
    setup.dynamicSecurity = R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
                                                   "subscribe": false, "unsubscribe": true},
        "clients": [], "anonymousGroup": "anonymous",
        "groups": [{"groupname": "anonymous", "roles": [{"rolename": "watcher"}]}],
        "roles": [{"rolename": "watcher", "acls": [{"acltype": "subscribePattern", "topic": "#", "allow": true},
                                                  {"acltype": "subscribePattern", "topic": "secret/#", "allow": false,
                                                   "priority": 1}]}]})";
    MosquittoBroker broker(setup);
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(broker.Url(), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> orders;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    CallingSink sink;
    RecordingSink later;
    draSmartPointer<IVESKSubscription> prices;
    std::atomic<int> step{0};
    std::string refusal;  // written before step 2
    sink.onEvent = [&](IVESKEvent*) {
        if (step == 0) {
            EXPECT_TRUE(connector->Subscribe("prices", 1, &prices)) << LastError();
            prices->AddSink(2, &later);
            step = 1;
        } else if (step == 1) {
            draSmartPointer<IVESKSubscription> secret;
            EXPECT_FALSE(connector->Subscribe("secret/plans", 1, &secret));
            refusal = LastError();
            step = 2;
        }
    };
    const uint32 handle = orders->AddSink(1, &sink);
    ASSERT_TRUE(PublishUntil(*connector.operator->(), "orders", [&] { return step == 2; }));
    EXPECT_NE(refusal.find("subscription to 'secret/plans' refused by the daemon: Not authorized (reason code 135)"),
              std::string::npos)
        << refusal;
    ASSERT_TRUE(PublishUntil(*connector.operator->(), "prices", [&] { return !later.Events().empty(); }));
    const size_t heard = sink.Events().size();
    ASSERT_TRUE(PublishUntil(*connector.operator->(), "orders", [&] { return sink.Events().size() > heard; }));
    EXPECT_TRUE(orders->RemoveSink(handle));
    prices.Release();
}

}  // namespace
