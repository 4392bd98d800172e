// The publishers that a subscription has heard of: announcements, departures and silence.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "veskcore/Presence.h"

namespace {

using veskcore::PublisherSet;
using namespace std::chrono_literals;

// One call on a PublisherSet: Announce with its three texts, or Expire, which uses `at` alone.
// Times are offsets from a common start, so that no case has to sleep.
struct Step {
    enum { Announce, Expire } what;
    const char* publisher;  // with Announce
    const char* channel;
    const char* state;
    std::chrono::milliseconds at;
};

// Takes the publisher before the channel, the other way round from PublisherSet::Announce; the
// loop over the cases puts them in its order.
Step up(const char* publisher, const char* channel, std::chrono::milliseconds at)
{
    return {Step::Announce, publisher, channel, "up", at};
}

Step down(const char* publisher, const char* channel, std::chrono::milliseconds at)
{
    return {Step::Announce, publisher, channel, "down", at};
}

// The null texts are never read, because the loop passes them on for Announce only.
Step expire(std::chrono::milliseconds at)
{
    return {Step::Expire, nullptr, nullptr, nullptr, at};
}

// Runs each case on an empty set and looks only at whether anyone is left at the end. An entry
// stands for a publisher on a channel, so a "down" takes out just that pair, and silence takes it
// out once its last "up" is older than the limit, not when it is exactly as old.
TEST(PublisherSet, KnowsWhoIsThereFromTheAnnouncementsAndTheSilence)
{
    // The cases set their last looks relative to the limit. A p2 heard at 2000 ms and looked at
    // after limit + 2001 ms has been silent for limit + 1 ms, just long enough to go.
    const std::chrono::milliseconds limit = veskcore::kPublisherSilenceLimit;
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool present;
    } cases[] = {
        {"nothing heard", {}, false},
        {"one up", {up("p1", "a", 0ms)}, true},
        {"up, then down", {up("p1", "a", 0ms), down("p1", "a", 10ms)}, false},
        {"a down of a publisher never heard", {down("p1", "a", 0ms)}, false},
        {"one of two leaves", {up("p1", "a", 0ms), up("p2", "a", 0ms), down("p1", "a", 10ms)}, true},
        // A wildcard subscription hears one publisher on each of its channels.
        {"down on one channel of two", {up("p1", "a", 0ms), up("p1", "b", 0ms), down("p1", "a", 10ms)}, true},
        {"down on another channel", {up("p1", "a", 0ms), down("p1", "b", 10ms)}, true},
        {"other texts are no announcement", {up("p1", "a", 0ms), {Step::Announce, "p1", "a", "DOWN", 10ms},
                                             {Step::Announce, "p1", "a", "", 10ms}}, true},
        {"no up in other words", {{Step::Announce, "p1", "a", "upp", 0ms}, {Step::Announce, "p1", "a", "UP", 0ms}}, false},
        {"silent exactly as long as the limit", {up("p1", "a", 0ms), expire(limit)}, true},
        {"silent longer than the limit", {up("p1", "a", 0ms), expire(limit + 1ms)}, false},
        {"refreshed before the limit", {up("p1", "a", 0ms), up("p1", "a", 2000ms), expire(limit + 1000ms)}, true},
        {"only the silent one goes", {up("p1", "a", 0ms), up("p2", "a", 2000ms), expire(limit + 1ms)}, true},
        {"back after it expired", {up("p1", "a", 0ms), expire(limit + 1ms), up("p1", "a", limit + 2ms)}, true},
        // A look finds the silence of one heard after the oldest, once that one was refreshed.
        {"the oldest refreshed, the next one silent",
         {up("p1", "a", 0ms), up("p2", "a", 1000ms), expire(2000ms), up("p1", "a", 2500ms), expire(limit + 2500ms + 1ms)},
         false},
        {"the younger one after the older one went",
         {up("p1", "a", 0ms), up("p2", "a", 2000ms), expire(limit + 1ms), expire(limit + 1000ms), expire(limit + 2001ms)},
         false},
        {"the younger one, refreshed, stays",
         {up("p1", "a", 0ms), up("p2", "a", 2000ms), expire(limit + 1ms), up("p2", "a", 4000ms), expire(limit + 2001ms)},
         true},
    };
    for (const auto& c : cases) {
        PublisherSet publishers;
        const PublisherSet::Clock::time_point start{};
        for (const Step& step : c.steps) {
            if (step.what == Step::Announce) publishers.Announce(step.channel, step.publisher, step.state, start + step.at);
            else publishers.Expire(start + step.at);
        }
        EXPECT_EQ(!publishers.IsEmpty(), c.present) << c.name;
    }
}

// The answer concerns the one call, not the state of the set. p1 is heard at 0 and p2 at 1000 ms:
// at exactly the limit both stay, and 1 ms later p1 goes.
TEST(PublisherSet, ExpireSaysWhetherItTookAnyoneOut)
{
    const std::chrono::milliseconds limit = veskcore::kPublisherSilenceLimit;
    PublisherSet publishers;
    const PublisherSet::Clock::time_point start{};
    EXPECT_FALSE(publishers.Expire(start));
    publishers.Announce("a", "p1", "up", start);
    publishers.Announce("a", "p2", "up", start + 1000ms);
    EXPECT_FALSE(publishers.Expire(start + limit));
    EXPECT_TRUE(publishers.Expire(start + limit + 1ms));
    // p1 is already out and p2 has been silent for limit - 998 ms only, so this look takes out no
    // one although the set is not empty.
    EXPECT_FALSE(publishers.Expire(start + limit + 2ms));
    EXPECT_FALSE(publishers.IsEmpty());
    // Now p2 has been silent for limit + 1 ms.
    EXPECT_TRUE(publishers.Expire(start + limit + 1001ms));
    EXPECT_TRUE(publishers.IsEmpty());
}

// A refresh is the delivery thread's shortcut: it must never let in a publisher that the
// control sequence has not announced.
TEST(PublisherSet, RefreshMovesOnOnlyAPublisherPresentOnThatChannel)
{
    const std::chrono::milliseconds limit = veskcore::kPublisherSilenceLimit;
    PublisherSet publishers;
    const PublisherSet::Clock::time_point start{};
    // A refresh of an unknown publisher has to fail and, as the next check shows, leave no entry
    // behind.
    EXPECT_FALSE(publishers.Refresh("a", "p1", start));
    EXPECT_TRUE(publishers.IsEmpty());
    publishers.Announce("a", "p1", "up", start);
    // Publisher and channel must both match: p1 is present on a but not on b, and p2 nowhere.
    EXPECT_FALSE(publishers.Refresh("b", "p1", start + 1000ms));
    EXPECT_FALSE(publishers.Refresh("a", "p2", start + 1000ms));
    EXPECT_TRUE(publishers.Refresh("a", "p1", start + 2000ms));
    // Counted from the "up" at 0, p1 would go here; counted from the refresh at 2000 ms, it has
    // been silent for limit - 1999 ms and stays.
    EXPECT_FALSE(publishers.Expire(start + limit + 1ms));
    EXPECT_TRUE(publishers.Expire(start + 2000ms + limit + 1ms));
    // Once expired, p1 cannot come back by a refresh; that takes a new "up" through Announce.
    EXPECT_FALSE(publishers.Refresh("a", "p1", start + 2000ms + limit + 2ms));
}

}  // namespace
