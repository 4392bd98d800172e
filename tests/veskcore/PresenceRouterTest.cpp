/*
 * Checks which feeds a PresenceRouter hands an announcement to. Recording feeds are added under
 * plain and wildcard names, announcements are routed, and each feed's list is compared whole, so
 * that a delivery missing, doubled or out of order fails. The lists are read right after Route
 * without waiting, so the router has to deliver before it returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veskcore/nats/PresenceRouter.h"

namespace {

// Keeps the channels of the announcements it hears.
class AnnouncedChannels final : public veskcore::ChannelFeed {
public:
    void Deliver(veskcore::Event*) override {}
    void Lost(uint64_t) override {}
    void Missing(uint64_t) override {}
    void Held(bool, std::string) override {}
    void Announced(std::string_view channel, std::string_view publisher, std::string_view state) override
    {
        // Copies the views into a string, since the text behind them need not outlive the call.
        heard.push_back(std::string(channel) + " " + std::string(publisher) + " " + std::string(state));
    }

    std::vector<std::string> heard;
};

using Heard = std::vector<std::string>;

}  // namespace

TEST(PresenceRouter, AnAnnouncementGoesToEveryNameThatCoversItsChannelOnce)
{
    veskcore::PresenceRouter router;
    AnnouncedChannels orders, ordersAgain, ordersAll, everything, quotes;
    router.Add("orders.new", orders);
    router.Add("orders.new", ordersAgain);
    // The star stands for exactly one token, so this feed must not hear orders.new.x, which the
    // ">" below covers.
    router.Add("orders.*", ordersAll);
    router.Add(">", everything);
    router.Add("quotes", quotes);

    router.Route("orders.new", "p1", "up");
    router.Route("orders.old", "p2", "down");
    router.Route("orders.new.x", "p3", "up");

    EXPECT_EQ(orders.heard, Heard{"orders.new p1 up"});
    EXPECT_EQ(ordersAgain.heard, Heard{"orders.new p1 up"});
    EXPECT_EQ(ordersAll.heard, (Heard{"orders.new p1 up", "orders.old p2 down"}));
    EXPECT_EQ(everything.heard, (Heard{"orders.new p1 up", "orders.old p2 down", "orders.new.x p3 up"}));
    EXPECT_EQ(quotes.heard, Heard{});
}

TEST(PresenceRouter, ARemovedFeedHearsNothingMoreAndTheOthersOfItsNameStill)
{
    veskcore::PresenceRouter router;
    AnnouncedChannels first, second, wildcard;
    router.Add("orders", first);
    router.Add("orders", second);
    router.Add("*", wildcard);
    // Name and feed together pick the entry: `second` stays under the same name.
    router.Remove("orders", first);
    router.Remove("*", wildcard);
    router.Remove("never.added", wildcard);

    router.Route("orders", "p1", "up");

    EXPECT_EQ(first.heard, Heard{});
    EXPECT_EQ(second.heard, Heard{"orders p1 up"});
    EXPECT_EQ(wildcard.heard, Heard{});
}
