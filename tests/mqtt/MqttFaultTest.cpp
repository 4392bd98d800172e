// The broker and the publisher failing under a running vesk-watch on MQTT: the broker killed
// and started again in the middle of a stream, and a publisher killed without a word.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "MqttE2E.h"

namespace {

// The publisher-state reports of `channel`, in their order.
std::vector<std::string> PublisherReports(const std::string& out, const std::string& channel)
{
    std::vector<std::string> reports;
    const std::string prefix = "<" + channel + "> PUBLISHER STATE: ";
    for (const std::string& line : Lines(out))
        if (line.rfind(prefix, 0) == 0) reports.push_back(line.substr(prefix.size()));
    return reports;
}

// The numbers of the events of `channel` that vesk-publish sent, in the order shown.
std::vector<long> EventNumbers(const std::string& out, const std::string& channel)
{
    std::vector<long> numbers;
    const std::string marker = "event-id='" + channel + "-";
    for (const std::string& line : Lines(out)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) numbers.push_back(std::stol(line.substr(at + marker.size())));
    }
    return numbers;
}

using Reports = std::vector<std::string>;

TEST(MqttFault, ABrokerKilledAndStartedAgainMidStreamIsReportedAndTheEventsFlowAgain)
{
    MosquittoBroker broker;
    ChildProcess watch(WatchArgs({"feed"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    // Fast enough that publications are in flight when the broker goes.
    ChildProcess publisher(PublishArgs({"--rate=500", "feed"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("event-id='feed-100'")) << watch.Stdout() << publisher.Stderr();

    broker.Kill();
    ASSERT_TRUE(watch.WaitForStdout("<feed> CONNECTION STATE: NOT CONNECTED\n"));
    broker.Restart();
    ASSERT_TRUE(watch.WaitForStdout("<feed> CONNECTION STATE: Connected\n")) << watch.Stdout();
    const size_t restored = watch.Stdout().find("<feed> CONNECTION STATE: Connected\n");
    ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout().substr(restored), "EVENT:") >= 10; }))
        << watch.Stdout() << publisher.Stderr();

    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<feed> PUBLISHER STATE: NOT CONNECTED\n"));
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    EXPECT_EQ(ConnectionReports(out, "feed"), (Reports{"NOT CONNECTED", "Connected"})) << out;
    // In order; those published while the broker was gone waited for it. At QoS 1 an event that
    // the killed broker passed on before it acknowledged it comes again once the publisher sends
    // it anew: the same number twice in a row is the bus's own "at least once".
    const std::vector<long> numbers = EventNumbers(out, "feed");
    for (size_t n = 1; n < numbers.size(); ++n) EXPECT_LE(numbers[n - 1], numbers[n]) << out;
    // The outage and its end, told once; in between, maybe the attempts that the broker refused.
    const std::string err = watch.Stderr();
    EXPECT_TRUE(err.starts_with("vesk-watch: the connection to " + broker.Url() + " has ended: ")) << err;
    EXPECT_TRUE(err.ends_with("vesk-watch: connected again to " + broker.Url() + "\n")) << err;
    for (const std::string& line : Lines(err))
        EXPECT_TRUE(line.find(" has ended: ") != std::string::npos || line.find("; trying again") != std::string::npos ||
                    line.find("connected again") != std::string::npos)
            << err;
}

// With the broker gone, a publisher as fast as it can fills its window of events the broker has
// not taken, and waits for room; a stop must still end it, saying what was not published.
TEST(MqttFault, APublisherStoppedWhileTheBrokerIsGoneEndsAndSaysSo)
{
    MosquittoBroker broker;
    ChildProcess watch(WatchArgs({"feed"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    ChildProcess publisher(PublishArgs({"--rate=0", "--quiet", "feed"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("event-id='feed-1000'")) << publisher.Stderr();
    broker.Kill();
    ASSERT_TRUE(watch.WaitForStdout("<feed> CONNECTION STATE: NOT CONNECTED\n"));

    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(40), 1) << publisher.Stderr();
    EXPECT_NE(publisher.Stderr().find("stopped while the broker had not taken the 1000 events before it"),
              std::string::npos)
        << publisher.Stderr();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
}

TEST(MqttFault, APublisherKilledWithoutAWordIsAnnouncedGoneByItsWill)
{
    MosquittoBroker broker;
    ChildProcess publisher(PublishArgs({"--rate=5", "sensor/t"}), DaemonEnv(broker));
    // Started after the publisher: its probe has the publisher announce itself at once.
    ASSERT_TRUE(WaitUntil([&] { return RunProgram(WatchArgs({"--list"}), DaemonEnv(broker)).out.find("> sensor/t\n") != std::string::npos; }));
    ChildProcess watch(WatchArgs({"sensor/+"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("<sensor/+> PUBLISHER STATE: Connected\n")) << watch.Stdout();
    ASSERT_TRUE(watch.WaitForStdout("EVENT:"));

    publisher.Signal(SIGKILL);
    publisher.Wait();
    ASSERT_TRUE(watch.WaitForStdout("<sensor/+> PUBLISHER STATE: NOT CONNECTED\n"));
    // Its retained "up" went with it: the broker lists the topic no more.
    EXPECT_EQ(RunProgram(WatchArgs({"--list"}), DaemonEnv(broker)).out.find("sensor/t"), std::string::npos);

    ChildProcess next(PublishArgs({"--count=2", "--rate=5", "sensor/h"}), DaemonEnv(broker));
    EXPECT_EQ(next.Wait(), 0) << next.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("event-id='sensor/h-2'"));
    ASSERT_TRUE(WaitUntil([&] { return PublisherReports(watch.Stdout(), "sensor/+").size() == 4; }));
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(PublisherReports(watch.Stdout(), "sensor/+"),
              (Reports{"Connected", "NOT CONNECTED", "Connected", "NOT CONNECTED"}))
        << watch.Stdout();
}

}  // namespace
