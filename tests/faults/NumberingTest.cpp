// A publisher numbers its events (Vesk-Publisher and Vesk-Sequence, a header on NATS, a user
// property on MQTT 5): the watcher tells each gap in the numbering as a LOST line with its size,
// where the events are missing, and a number that goes back, a publisher that started again,
// tells nothing. The gaps here are made by a publisher of the test's own, which skips numbers.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/faults/BusUnderTest.h"
#include "tests/watch/WatchE2E.h"

namespace {

// The lines of `out` that report on `channel`'s events and losses, in their order.
std::vector<std::string> EventsAndLosses(const std::string& out, const std::string& channel)
{
    std::vector<std::string> found;
    for (const std::string& line : Lines(out)) {
        if (line.rfind("<" + channel + "> EVENT: ", 0) == 0 || line.rfind("<" + channel + "> LOST: ", 0) == 0)
            found.push_back(line);
    }
    return found;
}

class NumberingOnEveryBus : public testing::TestWithParam<BusKind> {};

TEST_P(NumberingOnEveryBus, EachGapIsALostLineWithItsSizeWhereItIsAndARestartTellsNothing)
{
    std::unique_ptr<BusUnderTest> bus = StartBus(GetParam());
    ChildProcess watch(WatchArgs({"num"}), bus->Env());
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stdout() << watch.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<num> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout() << watch.Stderr();

    // `a` skips 4 to 6, starts again at 1, then skips 3; `b` is numbered apart from it, and its
    // first number, 5, counts nothing before it; an event without a number tells nothing.
    const std::vector<std::pair<std::string, std::string>> sent{
        {"a", "1"}, {"a", "2"}, {"b", "5"}, {"a", "3"}, {"a", "7"}, {"b", "6"}, {"a", "8"}, {"", ""},
        {"a", "1"}, {"a", "2"}, {"a", "4"}, {"b", "9"},
    };
    int number = 0;
    for (const auto& [publisher, sequence] : sent) {
        std::string id = "e";
        id += std::to_string(++number);  // not "e" + ...: a false -Wrestrict of g++ 12
        Attributes attributes{{"Vesk-Event-Id", id}};
        if (!publisher.empty()) attributes.insert(attributes.end(), {{"Vesk-Publisher", publisher}, {"Vesk-Sequence", sequence}});
        bus->Publish("num", attributes, "event", Sending::AtQos(1));
    }
    ASSERT_TRUE(watch.WaitForStdout("event-id='e12'\n")) << watch.Stdout() << watch.Stderr();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    const std::vector<std::string> expected{
        "<num> EVENT: channel='num' event-id='e1'", "<num> EVENT: channel='num' event-id='e2'",
        "<num> EVENT: channel='num' event-id='e3'", "<num> EVENT: channel='num' event-id='e4'",
        "<num> LOST: 3 events",                     "<num> EVENT: channel='num' event-id='e5'",
        "<num> EVENT: channel='num' event-id='e6'", "<num> EVENT: channel='num' event-id='e7'",
        "<num> EVENT: channel='num' event-id='e8'", "<num> EVENT: channel='num' event-id='e9'",
        "<num> EVENT: channel='num' event-id='e10'", "<num> LOST: 1 events",
        "<num> EVENT: channel='num' event-id='e11'", "<num> LOST: 2 events",
        "<num> EVENT: channel='num' event-id='e12'",
    };
    EXPECT_EQ(EventsAndLosses(watch.Stdout(), "num"), expected) << watch.Stdout();
    EXPECT_EQ(watch.Stderr(), "");
}

// vesk-publish numbers each channel's events from 1, with its id: a watcher of one of its
// channels sees that channel's numbers without a gap.
TEST_P(NumberingOnEveryBus, VeskPublishNumbersEachChannelsEventsFromOne)
{
    std::unique_ptr<BusUnderTest> bus = StartBus(GetParam());
    ChildProcess watch(WatchArgs({"--attrs", "two"}), bus->Env());
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stdout() << watch.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<two> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout() << watch.Stderr();
    const RunResult published = RunProgram(PublishArgs({"--count=3", "one", "two"}), bus->Env());
    ASSERT_EQ(published.exitCode, 0) << published.err;
    ASSERT_TRUE(watch.WaitForStdout("two-3\n")) << watch.Stdout() << watch.Stderr();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    const std::string out = watch.Stdout();
    std::string publisher;
    for (int n = 1; n <= 3; ++n) {
        const size_t event = out.find("event-id='two-" + std::to_string(n) + "'\n");
        ASSERT_NE(event, std::string::npos) << out;
        const size_t end = out.find("-->> data: ", event);
        const std::string lines = out.substr(event, end - event);
        EXPECT_NE(lines.find("-->> Vesk-Sequence: " + std::to_string(n) + "\n"), std::string::npos) << lines;
        const size_t at = lines.find("-->> Vesk-Publisher: ");
        ASSERT_NE(at, std::string::npos) << lines;
        const std::string id = lines.substr(at, lines.find('\n', at) - at);
        if (n == 1) publisher = id;
        EXPECT_EQ(id, publisher) << "one publisher, one id";
    }
    EXPECT_EQ(CountOf(out, "LOST"), 0u) << out;
}

INSTANTIATE_TEST_SUITE_P(Buses, NumberingOnEveryBus, testing::Values(BusKind::Nats, BusKind::Mqtt), BusName);

}  // namespace
