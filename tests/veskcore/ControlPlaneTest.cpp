/*
 * Drives the connector through a FakeDaemon, so that confirmations, refusals, losses and probe
 * answers come exactly when a test wants them. A test registers sinks with Watch, calls the
 * daemon's feeds or events, lets Settle drain the control sequence, and compares the complete list
 * of states heard. Publisher states depend on time as well, so those tests wait for them instead
 * of only settling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BusClient.h"
#include "FakeTransport.h"
#include "RecordingSink.h"
#include "veskcore/Connector.h"

// The bus-neutral client against a fake daemon behind the transport seam: what the sinks hear of
// a subscription's state, whatever the daemon does with it.
namespace {

using States = std::vector<bool>;

class ControlPlane : public testing::Test {
protected:
    // The fake daemon is a member of the fixture and therefore exists before this connects to it.
    void SetUp() override
    {
        ConnectShared("fake://daemon", m_connector);
        ASSERT_FALSE(!m_connector);
    }

    void TearDown() override
    {
        // Sinks are unregistered before they are destroyed, and a failed Subscribe left no
        // subscription to ask. After that the subscriptions go, and the connector last.
        for (Watched& each : m_watched)
            if (!!each.subscription) each.subscription->RemoveSink(each.handle);
        m_watched.clear();
        m_connector = nullptr;
    }

    // Subscribes to `channel` and registers a new recording sink with it, which the fixture
    // keeps until the end.
    RecordingSink& Watch(const std::string& channel)
    {
        // A function that returns a value cannot use the ASSERT macros. After a failed Subscribe
        // the sink is therefore stored without being registered, and the reference returned is
        // still valid.
        Watched watched;
        watched.sink = std::make_unique<RecordingSink>();
        EXPECT_TRUE(m_connector->Subscribe(channel.c_str(), 1, &watched.subscription)) << LastError();
        // The cookie is the sink's position counted from 1: with two sinks stored already, the new
        // one gets 3.
        if (!!watched.subscription)
            watched.handle = watched.subscription->AddSink(static_cast<uint32>(m_watched.size() + 1), watched.sink.get());
        // Moves the pointer, not the sink. The address given to AddSink and the references
        // returned earlier hold even when the vector grows.
        m_watched.push_back(std::move(watched));
        return *m_watched.back().sink;
    }

    // Returns once the control sequence has run every task posted before: what the sinks hear
    // of them has been heard.
    void Settle()
    {
        // The empty task is run behind those already posted, so its completion shows that they are
        // done. The cast requires that the interface points to a veskcore::Connector.
        static_cast<veskcore::Connector*>(m_connector.operator->())->Control().Run([] {});
    }

    struct Watched {
        std::unique_ptr<RecordingSink> sink;  // outlives its registration
        draSmartPointer<IVESKSubscription> subscription;
        uint32 handle = 0;
    };

    FakeDaemon m_daemon;  // first: the connector is gone before it
    draSmartPointer<IVESKConnector> m_connector;
    std::vector<Watched> m_watched;
};

TEST_F(ControlPlane, ASubscriptionThatTheDaemonDidNotConfirmIsNotConnectedUntilItDoes)
{
    // Must come before Watch, since it decides how the daemon treats the subscription made there.
    m_daemon.LeaveUnconfirmed("orders");
    RecordingSink& sink = Watch("orders");
    Settle();
    EXPECT_EQ(sink.ConnectionStates(), States{false});
    m_daemon.Feed("orders").Held(true, "");
    Settle();
    EXPECT_EQ(sink.ConnectionStates(), (States{false, true}));
}

TEST_F(ControlPlane, ARefusalWhileWatchedIsNotConnectedUntilTheDaemonGrantsItAgain)
{
    RecordingSink& sink = Watch("orders");
    veskcore::ChannelFeed& feed = m_daemon.Feed("orders");
    feed.Held(false, "Permissions Violation");
    feed.Held(false, "Permissions Violation");  // asked again, refused again: no news
    Settle();
    EXPECT_EQ(sink.ConnectionStates(), States{false});
    feed.Held(true, "");
    Settle();
    EXPECT_EQ(sink.ConnectionStates(), (States{false, true}));
}

TEST_F(ControlPlane, ARefusedSubscriptionIsNeverShownConnectedByAReconnection)
{
    // Either order: the refusal told before the connection goes, or while it is gone and
    // before the transport says it is back.
    for (const bool refusedWhileLost : {false, true}) {
        SCOPED_TRACE(refusedWhileLost ? "refused while the connection was lost" : "refused before the loss");
        // Each round has a channel of its own, because the sink and subscription of the first stay
        // registered until TearDown.
        const std::string channel = refusedWhileLost ? "lost" : "before";
        RecordingSink& sink = Watch(channel);
        veskcore::ChannelFeed& feed = m_daemon.Feed(channel);
        if (!refusedWhileLost) feed.Held(false, "Permissions Violation");
        m_daemon.Events().ConnectionLost();
        if (refusedWhileLost) feed.Held(false, "Permissions Violation");
        m_daemon.Events().ConnectionRestored();
        Settle();
        // Refusal and loss together give a single false, whichever came first, and the return of
        // the connection adds nothing. Only the daemon's grant below brings true.
        EXPECT_EQ(sink.ConnectionStates(), States{false});
        feed.Held(true, "");
        Settle();
        EXPECT_EQ(sink.ConnectionStates(), (States{false, true}));
    }
}

TEST_F(ControlPlane, ARefusalOfOneChannelLeavesTheOthersAsTheyAre)
{
    RecordingSink& refused = Watch("refused");
    RecordingSink& other = Watch("other");
    m_daemon.Feed("refused").Held(false, "Permissions Violation");
    m_daemon.Events().ConnectionLost();
    m_daemon.Events().ConnectionRestored();
    Settle();
    EXPECT_EQ(refused.ConnectionStates(), States{false});
    // The channel that was not refused follows the connection: false at the loss, true at the
    // return.
    EXPECT_EQ(other.ConnectionStates(), (States{false, true}));
}

TEST_F(ControlPlane, ASinkAddedToARefusedSubscriptionHearsNotConnectedFirst)
{
    Watch("orders");
    m_daemon.Feed("orders").Held(false, "Permissions Violation");
    // Lets the refusal take effect first, so that the second sink hears it as the present state.
    Settle();
    RecordingSink second;
    const uint32 handle = m_watched[0].subscription->AddSink(7, &second);
    Settle();
    EXPECT_EQ(second.ConnectionStates(), States{false});
    // This sink is a local of the test and unknown to TearDown, so it has to be removed here.
    m_watched[0].subscription->RemoveSink(handle);
}

TEST_F(ControlPlane, OneProbeServesEverySinkAddedBeforeIt)
{
    std::vector<RecordingSink*> sinks;
    for (int i = 0; i < 20; ++i) sinks.push_back(&Watch("channel." + std::to_string(i)));
    // The first sink's probe goes at once; those added within the same period of the presence
    // clock share the one of its next tick.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Polls for up to a second but does not insist on a second probe: one is enough if it went out
    // after the last sink was added.
    while (m_daemon.Probes().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(m_daemon.Probes().size(), 1u);
    EXPECT_LE(m_daemon.Probes().size(), 2u);
    // No publisher has announced itself, so the probe ends with false for all twenty sinks, told
    // once to each.
    m_daemon.Events().ProbeAnswered(m_daemon.Probes().back(), true);
    for (RecordingSink* sink : sinks) {
        ASSERT_TRUE(sink->WaitForPublisherStates(1));
        EXPECT_EQ(sink->PublisherStates(), States{false});
    }
}

TEST_F(ControlPlane, APublisherThatAnnouncesItselfBeforeTheFirstDeadlineIsTheFirstStateHeard)
{
    RecordingSink& sink = Watch("orders");
    m_daemon.Feed("orders").Announced("orders", "publisher-1", "up");
    ASSERT_TRUE(sink.WaitForPublisherStates(1));
    // The exact comparison also rules out a false heard before the announcement.
    EXPECT_EQ(sink.PublisherStates(), States{true});
    m_daemon.Feed("orders").Announced("orders", "publisher-1", "down");
    ASSERT_TRUE(sink.WaitForPublisherStates(2));
    EXPECT_EQ(sink.PublisherStates(), (States{true, false}));
}

TEST_F(ControlPlane, WithoutAnyAnswerTheFirstPublisherStateIsNotConnected)
{
    RecordingSink& sink = Watch("orders");
    // Nothing answers the probe here, so the state must come from the client's own deadline, and
    // the wait has to last longer than that.
    ASSERT_TRUE(sink.WaitForPublisherStates(1));
    EXPECT_EQ(sink.PublisherStates(), States{false});
}

TEST_F(ControlPlane, ARefusedSubscribeFailsWithTheDaemonsReasonAndLeavesNothingBehind)
{
    m_daemon.Refuse("secret", "Permissions Violation for Subscription to \"secret\"");
    draSmartPointer<IVESKSubscription> subscription;
    EXPECT_FALSE(m_connector->Subscribe("secret", 1, &subscription));
    EXPECT_NE(LastError().find("Permissions Violation for Subscription to \"secret\""), std::string::npos) << LastError();
    EXPECT_TRUE(!subscription);
    // The caller got no subscription, and the daemon must not be left holding one either.
    EXPECT_EQ(m_daemon.Subscriptions(), 0u);
}

TEST_F(ControlPlane, ARefusalGrantedAgainBeforeTheNextTickIsStillToldOnStandardError)
{
    Watch("orders");
    // Capturing starts after Watch, so that only what the refusal and the grant print is examined.
    testing::internal::CaptureStderr();
    veskcore::ChannelFeed& feed = m_daemon.Feed("orders");
    // The two calls follow each other directly, so a report that looked only at the latest state
    // would miss the refusal.
    feed.Held(false, "Permissions Violation");
    feed.Held(true, "");
    // Both messages must have been written before the capture ends.
    Settle();
    const std::string told = testing::internal::GetCapturedStderr();
    const size_t refused = told.find("the daemon refused the subscription to 'orders': Permissions Violation");
    const size_t again = told.find("the daemon took the subscription to 'orders' again");
    ASSERT_NE(refused, std::string::npos) << told;
    ASSERT_NE(again, std::string::npos) << told;
    EXPECT_LT(refused, again) << told;
}


}  // namespace
