// A loss is told in the output where the events are missing: a flood into a stalled output
// and a small backlog loses most of it, and each "LOST" line of a channel stands where its
// count of events is missing, on every bus.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/MosquittoBroker.h"
#include "tests/support/RedisServer.h"
#include "tests/watch/WatchE2E.h"

namespace {

const std::string kClosing = "Termination signal detected.  Revoking subscriptions\nDone\n";

// A daemon of one bus, started for one case: what it is kept alive by, and its URL.
struct Daemon {
    std::shared_ptr<void> process;
    std::string url;
};

struct Bus {
    const char* name;
    std::function<Daemon()> start;
};

const Bus kBuses[] = {
    {"nats", [] { auto server = std::make_shared<NatsServer>(); return Daemon{server, server->Url()}; }},
    {"redis", [] { auto server = std::make_shared<RedisServer>(); return Daemon{server, server->Url()}; }},
    // The broker's own queue for a client is unbounded here: what it would drop is not the case.
    {"mqtt",
     [] {
         MosquittoSetup setup;
         setup.config = "max_queued_messages 0\n";
         auto broker = std::make_shared<MosquittoBroker>(setup);
         return Daemon{broker, broker->Url()};
     }},
};

// How one channel's reports came out, read in their order: every event's number (the last part
// of its id) follows the one before it, or the events that a LOST line just before it counted.
//
// Where the client library dropped events from its queue, the LOST line may come early (the
// library does not say where it dropped them): so, at each event, the events told lost before it
// are at least those missing before it, and equal where only the backlog lost them.
struct ChannelGaps {
    long long printed = 0;
    long long lostLines = 0;
    long long lostCounted = 0;   // in all
    long long next = 1;          // the number the next event should have
    long long toldAhead = 0;     // told lost and not missing yet
    std::string untold;          // the first event before which more were missing than told
};

void Take(ChannelGaps& gaps, const std::string& line, const std::string& prefix)
{
    if (line.rfind(prefix + "LOST: ", 0) == 0) {
        const long long count = std::strtoll(line.c_str() + prefix.size() + 6, nullptr, 10);
        ++gaps.lostLines;
        gaps.lostCounted += count;
        gaps.toldAhead += count;
        return;
    }
    if (line.rfind(prefix + "EVENT: ", 0) != 0) return;
    const size_t dash = line.rfind('-');
    const long long number = dash == std::string::npos ? -1 : std::strtoll(line.c_str() + dash + 1, nullptr, 10);
    gaps.toldAhead -= number - gaps.next;
    if (gaps.toldAhead < 0 && gaps.untold.empty())
        gaps.untold = line + ": " + std::to_string(-gaps.toldAhead) + " of the events before it missing untold";
    ++gaps.printed;
    gaps.next = number + 1;
}

}  // namespace

TEST(LossReport, EveryLossOfAFloodIntoAStalledOutputIsToldWhereTheEventsAreMissing)
{
    constexpr int kEvents = 150000;
    const std::vector<std::string> channels{"gap.a", "gap.b"};
    for (const Bus& bus : kBuses) {
        SCOPED_TRACE(bus.name);
        const Daemon daemon = bus.start();
        const std::vector<std::string> env{"VESK_DAEMON=" + daemon.url, "VESK_MAX_BACKLOG=4M"};
        ChildProcess watch(WatchArgs(channels), env, ChildProcess::StdoutPipe::Held);
        ASSERT_TRUE(watch.ReadUntil("Subscriptions done, processing events\n")) << watch.Output() << watch.Stderr();

        // Nobody reads while the flood comes: past the pipe and the backlog, it is lost.
        std::vector<std::unique_ptr<ChildProcess>> publishers;
        for (const std::string& channel : channels)
            publishers.push_back(std::make_unique<ChildProcess>(
                PublishArgs({"--count=" + std::to_string(kEvents), "--rate=0", channel}), std::vector<std::string>{env[0]}));
        for (auto& publisher : publishers) ASSERT_EQ(publisher->Wait(120), 0) << publisher->Stderr();

        // Then everything, until the watcher has nothing more to say: what the presence clock
        // tells of a loss at the very end comes within a second.
        while (watch.Read(1 << 16, 3) > 0) {}
        watch.Signal(SIGTERM);
        EXPECT_TRUE(watch.ReadUntil(kClosing, 60));
        EXPECT_EQ(watch.Wait(30), 0) << watch.Stderr();

        std::map<std::string, long long> stderrLost;
        for (const std::string& line : Lines(watch.Stderr()))
            for (const std::string& channel : channels)
                if (line.find(" events of '" + channel + "'") != std::string::npos) stderrLost[channel] += LostCount(line);
        for (const std::string& channel : channels) {
            SCOPED_TRACE(channel);
            ChannelGaps gaps;
            for (const std::string& line : Lines(watch.Output())) Take(gaps, line, "<" + channel + "> ");
            EXPECT_GT(gaps.lostLines, 0) << "nothing was lost: the case shows nothing";
            EXPECT_EQ(gaps.untold, "");
            EXPECT_EQ(gaps.printed + gaps.lostCounted, kEvents) << "printed and told lost against published";
            EXPECT_EQ(gaps.lostCounted, stderrLost[channel]) << "the LOST lines against standard error:\n" << watch.Stderr();
        }
    }
}

namespace {

// The number of an event line of vesk-publish's "<channel>-<n>" ids; -1 for another line.
long long EventNumber(const std::string& line)
{
    if (line.find("> EVENT: ") == std::string::npos) return -1;
    const size_t dash = line.rfind('-');
    return dash == std::string::npos ? -1 : std::strtoll(line.c_str() + dash + 1, nullptr, 10);
}

}  // namespace

// A watcher frozen in a flood is cut off by the daemon as a slow consumer: its reports keep the
// order of what happened. The lost connection stands after the last event that came before
// the cut, with no gap before it, and the publisher, which never stopped, is not declared gone
// because its announcements were lost with the cut or waited behind the events.
TEST(LossReport, AWatcherThatTheDaemonCutOffReportsTheLossWhereTheEventsAreMissing)
{
    NatsServer server("write_deadline: \"1s\"\n");
    ChildProcess watch(WatchArgs({"frozen"}), DaemonEnv(server), ChildProcess::StdoutPipe::Held);
    ASSERT_TRUE(watch.ReadUntil("<frozen> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Output() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--rate=20000", "frozen"}), DaemonEnv(server));
    ASSERT_TRUE(watch.ReadUntil("event-id='frozen-2000'\n", 30)) << watch.Stderr();

    watch.Signal(SIGSTOP);
    const bool cut = WaitUntil([&] { return server.Log().find("Slow Consumer Detected") != std::string::npos; }, 60);
    watch.Signal(SIGCONT);
    ASSERT_TRUE(cut) << "the daemon never cut the watcher off:\n" << server.Log();
    ASSERT_TRUE(watch.ReadUntil("<frozen> CONNECTION STATE: Connected\n", 60)) << watch.Stderr();
    // Well into the flood again.
    const size_t restored = watch.Output().size();
    ASSERT_TRUE(WaitUntil([&] {
        watch.Read(1 << 16, 0.1);
        return CountOf(watch.Output().substr(restored), "EVENT:") > 100000;
    }, 60)) << watch.Stderr();
    publisher.Signal(SIGTERM);
    EXPECT_EQ(publisher.Wait(30), 0) << publisher.Stderr();
    watch.Signal(SIGTERM);
    EXPECT_TRUE(watch.ReadUntil(kClosing, 60));
    EXPECT_EQ(watch.Wait(30), 0) << watch.Stderr();

    long long last = 0;
    long long lastBeforeCut = -1;
    long long firstAfterCut = -1;
    bool cutTold = false;
    bool publisherHeard = false;
    std::string publisherGone;  // where the publisher was declared gone while its events went on
    std::string disorder;
    for (const std::string& line : Lines(watch.Output())) {
        const long long number = EventNumber(line);
        if (number >= 0) {
            if (!publisherGone.empty() && publisherGone.find(", then") == std::string::npos)
                publisherGone += ", then event " + std::to_string(number);
            const bool followsOn = last == 0 || number == last + 1 || line.find("LOST") != std::string::npos;
            if (!cutTold && !followsOn && disorder.empty())
                disorder = "event " + std::to_string(number) + " after " + std::to_string(last) + " before the cut was told";
            if (cutTold && firstAfterCut < 0) firstAfterCut = number;
            if (number <= last && disorder.empty())
                disorder = "event " + std::to_string(number) + " after " + std::to_string(last);
            last = number;
        } else if (line == "<frozen> CONNECTION STATE: NOT CONNECTED") {
            cutTold = true;
            lastBeforeCut = last;
        } else if (line == "<frozen> PUBLISHER STATE: Connected") {
            publisherHeard = true;
        } else if (line == "<frozen> PUBLISHER STATE: NOT CONNECTED" && publisherHeard && publisherGone.empty()) {
            publisherGone = "after event " + std::to_string(last);
        }
    }
    EXPECT_TRUE(cutTold) << "the lost connection was never told";
    EXPECT_EQ(publisherGone.find(", then"), std::string::npos) << "the publisher was declared gone " << publisherGone;
    EXPECT_EQ(disorder, "");
    EXPECT_GT(lastBeforeCut, 2000);
    // The message that the client library is taking from its queue at the very moment of the loss
    // is counted neither as waiting nor as begun: it may come just after the loss is told.
    const bool atMostOneLate = firstAfterCut > lastBeforeCut + 2 ||
                               (firstAfterCut == lastBeforeCut + 1 && CountOf(watch.Output(), "frozen-" + std::to_string(lastBeforeCut + 2) + "'") == 0);
    EXPECT_TRUE(atMostOneLate) << "events from before the cut came after it was told: " << lastBeforeCut << ", then "
                               << firstAfterCut;
}
