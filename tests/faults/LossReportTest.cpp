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

#include "tests/faults/PipedProcess.h"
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
        PipedProcess watch(WatchArgs(channels), env);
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
