// vesk-watch on MQTT through every kind of end of its connection: the broker's own DISCONNECT
// (an administrative action of the dynamic security plugin), a broker killed and started again,
// the first of two brokers killed; and a filter that the broker refuses at a reconnection and
// grants again. Each fault comes a few times in one run.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "MqttE2E.h"

namespace {

constexpr int kRounds = 3;

using Reports = std::vector<std::string>;

// Anonymous clients (mosquitto_ctrl, mosquitto_pub) administer the broker and publish; the
// watcher logs in as "watcher", whose role "watching" lets it subscribe to what `allowed` names.
MosquittoSetup AdministeredBroker()
{
    MosquittoSetup setup;
    setup.dynamicSecurity = R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
                                                "subscribe": false, "unsubscribe": true},
        "clients": [], "anonymousGroup": "anonymous",
        "groups": [{"groupname": "anonymous", "roles": [{"rolename": "admin"}]}],
        "roles": [{"rolename": "admin", "acls": [
            {"acltype": "publishClientSend", "topic": "$CONTROL/dynamic-security/#", "allow": true},
            {"acltype": "publishClientReceive", "topic": "$CONTROL/dynamic-security/#", "allow": true},
            {"acltype": "subscribePattern", "topic": "$CONTROL/dynamic-security/#", "allow": true}]},
          {"rolename": "watching", "acls": [
            {"acltype": "subscribePattern", "topic": "orders/#", "allow": true},
            {"acltype": "subscribePattern", "topic": "other", "allow": true},
            {"acltype": "subscribePattern", "topic": "_VESK/PUBSTATE/#", "allow": true},
            {"acltype": "subscribePattern", "topic": "_VESK/PROBE", "allow": true}]},
          {"rolename": "extra", "acls": []}]})";
    return setup;
}

// A client of the broker's, `user` with the password `user`-pw, in the role "watching".
void AddClient(const MosquittoBroker& broker, const std::string& user)
{
    broker.Control({"createClient", user, "-p", user + "-pw"});
    broker.Control({"addClientRole", user, "watching", "1"});
}

void AddWatcher(const MosquittoBroker& broker)
{
    AddClient(broker, "watcher");
}

std::vector<std::string> ClientEnv(const MosquittoBroker& broker, const std::string& user)
{
    return {"VESK_DAEMON=mqtt://" + user + ":" + user + "-pw@127.0.0.1:" + std::to_string(broker.Port())};
}

std::vector<std::string> WatcherEnv(const MosquittoBroker& broker)
{
    return ClientEnv(broker, "watcher");
}

// Waits until `watch` has printed `text` `count` times in all.
bool PrintedTimes(ChildProcess& watch, const std::string& text, size_t count)
{
    return WaitUntil([&] { return CountOf(watch.Stdout(), text) >= count; });
}

// Publishes `payload` on `topic` and waits until the watcher shows it.
void PublishedAndShown(ChildProcess& watch, const MosquittoBroker& broker, const std::string& topic,
                       const std::string& payload)
{
    MosquittoPub(broker, {"-t", topic, "-m", payload});
    EXPECT_TRUE(watch.WaitForStdout("data: " + payload + "\n")) << watch.Stdout() << watch.Stderr();
}

// Every outage told once, its end too.
void ExpectOutagesTold(const std::string& err, const std::string& daemon, size_t outages)
{
    EXPECT_EQ(CountOf(err, "vesk-watch: the connection to " + daemon + " has ended: "), outages) << err;
    EXPECT_EQ(CountOf(err, "vesk-watch: connected again to " + daemon + "\n"), outages) << err;
}

// libmosquitto's loop gives up for good after a DISCONNECT of the broker's; the transport does not.
TEST(MqttReconnect, TheBrokersOwnDisconnectIsFollowedByANewConnectionEveryTime)
{
    MosquittoBroker broker(AdministeredBroker());
    AddWatcher(broker);
    ChildProcess watch(WatchArgs({"--attrs", "orders/#"}), WatcherEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stderr();
    for (int round = 1; round <= kRounds; ++round) {
        // A change of the watcher's roles ends its connection ("disconnected by administrative action").
        broker.Control({round % 2 == 1 ? "addClientRole" : "removeClientRole", "watcher", "extra"});
        ASSERT_TRUE(PrintedTimes(watch, "<orders/#> CONNECTION STATE: NOT CONNECTED\n", round)) << watch.Stdout();
        ASSERT_TRUE(PrintedTimes(watch, "<orders/#> CONNECTION STATE: Connected\n", round)) << watch.Stdout() << watch.Stderr();
        PublishedAndShown(watch, broker, "orders/" + std::to_string(round), "after-kick-" + std::to_string(round));
    }
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    const std::string daemon = "mqtt://***@127.0.0.1:" + std::to_string(broker.Port());
    ExpectOutagesTold(watch.Stderr(), daemon, kRounds);
    EXPECT_EQ(CountOf(watch.Stderr(), "has ended: the broker ended the connection: Administrative action (reason code 152); "
                                      "connecting again\n"),
              static_cast<size_t>(kRounds))
        << watch.Stderr();
    EXPECT_EQ(watch.Stderr().find("watcher-pw"), std::string::npos);
}

// vesk-publish's connection follows the broker's own DISCONNECT too: its events go on.
TEST(MqttReconnect, VeskPublishGoesOnPublishingAfterEachOfTheBrokersOwnDisconnects)
{
    MosquittoBroker broker(AdministeredBroker());
    AddWatcher(broker);
    AddClient(broker, "publisher");
    ChildProcess watch(WatchArgs({"orders/#"}), WatcherEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--rate=50", "orders/a"}), ClientEnv(broker, "publisher"));
    ASSERT_TRUE(watch.WaitForStdout("EVENT:")) << publisher.Stderr();
    for (int round = 1; round <= kRounds; ++round) {
        broker.Control({round % 2 == 1 ? "addClientRole" : "removeClientRole", "publisher", "extra"});
        const size_t before = CountOf(watch.Stdout(), "EVENT:");
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "EVENT:") >= before + 25; }))
            << watch.Stdout() << publisher.Stderr() << broker.Log();
    }
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    // Its events' connection and its presence's, each round.
    EXPECT_GE(CountOf(broker.Log(), "disconnected by administrative action"), static_cast<size_t>(kRounds)) << broker.Log();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
}

TEST(MqttReconnect, ABrokerKilledAndStartedAgainIsWatchedAgainEveryTime)
{
    MosquittoBroker broker;
    ChildProcess watch(WatchArgs({"--attrs", "feed"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    for (int round = 1; round <= kRounds; ++round) {
        broker.Kill();
        ASSERT_TRUE(PrintedTimes(watch, "<feed> CONNECTION STATE: NOT CONNECTED\n", round)) << watch.Stdout();
        broker.Restart();
        ASSERT_TRUE(PrintedTimes(watch, "<feed> CONNECTION STATE: Connected\n", round)) << watch.Stdout() << watch.Stderr();
        PublishedAndShown(watch, broker, "feed", "after-restart-" + std::to_string(round));
    }
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(ConnectionReports(watch.Stdout(), "feed"),
              (Reports{"NOT CONNECTED", "Connected", "NOT CONNECTED", "Connected", "NOT CONNECTED", "Connected"}))
        << watch.Stdout();
    ExpectOutagesTold(watch.Stderr(), broker.Url(), kRounds);
}

// VESK_DAEMON's list is a failover list, round and round: the broker that went is tried first,
// then the next one.
TEST(MqttReconnect, WhenTheBrokerInUseIsKilledTheNextOfTheListIsWatched)
{
    MosquittoBroker first;
    MosquittoBroker second;
    const std::string daemon = first.Url() + "," + second.Url();
    ChildProcess watch(WatchArgs({"--attrs", "feed"}), {"VESK_DAEMON=" + daemon});
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    PublishedAndShown(watch, first, "feed", "on-first");
    size_t outages = 0;
    for (int round = 1; round <= kRounds; ++round) {
        MosquittoBroker& gone = round % 2 == 1 ? first : second;
        MosquittoBroker& next = round % 2 == 1 ? second : first;
        gone.Kill();
        ++outages;
        ASSERT_TRUE(PrintedTimes(watch, "<feed> CONNECTION STATE: NOT CONNECTED\n", outages)) << watch.Stdout();
        ASSERT_TRUE(PrintedTimes(watch, "<feed> CONNECTION STATE: Connected\n", outages)) << watch.Stdout() << watch.Stderr();
        PublishedAndShown(watch, next, "feed", "after-failover-" + std::to_string(round));
        gone.Restart();  // for the next round, which kills the other one
    }
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    ExpectOutagesTold(watch.Stderr(), daemon, outages);
    // The one that went was tried first, in vain, before the next one took the connection.
    EXPECT_NE(watch.Stderr().find("vesk-watch: cannot connect to " + daemon + ": 127.0.0.1:" + std::to_string(first.Port()) + ": "),
              std::string::npos)
        << watch.Stderr();
}

// With the dynamic security plugin every change of a role ends its clients' connections: the
// filter that the role no longer allows is refused at the reconnection (SUBACK 135).
TEST(MqttReconnect, AFilterRefusedAtAReconnectionIsNotConnectedUntilTheBrokerGrantsItAgain)
{
    MosquittoBroker broker(AdministeredBroker());
    AddWatcher(broker);
    ChildProcess watch(WatchArgs({"--attrs", "orders/#", "other"}), WatcherEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stderr();
    const std::string refusal = "vesk-watch: the daemon refused the subscription to 'orders/#': Not authorized (reason code 135); "
                                "asked again at every reconnection and every 5 s\n";
    for (int round = 1; round <= kRounds; ++round) {
        broker.Control({"removeRoleACL", "watching", "subscribePattern", "orders/#"});
        ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stderr(), refusal) == static_cast<size_t>(round); }))
            << watch.Stderr();
        ASSERT_TRUE(PrintedTimes(watch, "<other> CONNECTION STATE: Connected\n", 2 * round - 1)) << watch.Stdout();
        MosquittoPub(broker, {"-t", "orders/refused", "-m", "unseen-" + std::to_string(round)});
        PublishedAndShown(watch, broker, "other", "while-refused-" + std::to_string(round));

        broker.Control({"addRoleACL", "watching", "subscribePattern", "orders/#", "allow", "1"});
        ASSERT_TRUE(PrintedTimes(watch, "<orders/#> CONNECTION STATE: Connected\n", round)) << watch.Stdout() << watch.Stderr();
        ASSERT_TRUE(PrintedTimes(watch, "<other> CONNECTION STATE: Connected\n", 2 * round)) << watch.Stdout();
        PublishedAndShown(watch, broker, "orders/granted", "granted-" + std::to_string(round));
    }
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    // Refused: NOT CONNECTED until granted, through the reconnection that refused it.
    Reports refused, other;
    for (int round = 1; round <= kRounds; ++round) {
        refused.insert(refused.end(), {"NOT CONNECTED", "Connected"});
        other.insert(other.end(), {"NOT CONNECTED", "Connected", "NOT CONNECTED", "Connected"});
    }
    EXPECT_EQ(ConnectionReports(out, "orders/#"), refused) << out;
    EXPECT_EQ(ConnectionReports(out, "other"), other) << out;
    EXPECT_EQ(out.find("unseen-"), std::string::npos) << out;
    EXPECT_EQ(CountOf(watch.Stderr(), "vesk-watch: the daemon took the subscription to 'orders/#' again\n"),
              static_cast<size_t>(kRounds))
        << watch.Stderr();
}

}  // namespace
