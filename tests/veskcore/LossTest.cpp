// Events that never reach a sink are counted and reported, whoever lost them: the backlog's
// budget, or the client library dropping them from its queue of a subscription.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "BusClient.h"
#include "RecordingSink.h"
#include "tests/support/NatsServer.h"
#include "tests/watch/WatchE2E.h"

namespace {

// Holds the delivery thread in its first event until released, so that the library's queue
// of the subscription fills up behind it.
class HeldSink : public RecordingSink {
public:
    void veskEvent(uint32 cookie, IVESKEvent* event) override
    {
        if (!m_held) {
            m_held = true;
            m_release.wait();
        }
        RecordingSink::veskEvent(cookie, event);
    }

    void Let() { m_released.set_value(); }

private:
    bool m_held = false;  // only the delivery thread touches it
    std::promise<void> m_released;
    std::shared_future<void> m_release{m_released.get_future()};
};

// The events reported lost of `channel` on the lines of `text`, summed.
long long LostIn(const std::string& text, const std::string& channel)
{
    long long lost = 0;
    for (const std::string& line : Lines(text))
        if (line.find(" events of '" + channel + "'") != std::string::npos) lost += std::max(LostCount(line), 0LL);
    return lost;
}

}  // namespace

TEST(Losses, WhatTheLibraryDroppedFromAFullQueueIsReportedWithTheRest)
{
    // 4 MiB lets the library queue 16,384 messages of a subscription; the rest of the flood
    // behind a held sink is dropped.
    constexpr int kFlood = 40000;
    NatsServer server;
    setenv("VESK_MAX_BACKLOG", "4M", 1);
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    unsetenv("VESK_MAX_BACKLOG");
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> subscription;
    ASSERT_TRUE(connector->Subscribe("flood", 1, &subscription)) << LastError();
    HeldSink sink;
    const uint32 handle = subscription->AddSink(1, &sink);

    testing::internal::CaptureStderr();
    {
        NatsClient publisher(server.Url());
        for (int i = 0; i < kFlood; ++i)
            ASSERT_EQ(natsConnection_PublishString(publisher.Connection(), "flood", "x"), NATS_OK);
        publisher.Flush();
    }
    // The server has sent everything once a round trip of the watcher's own connection is
    // through: a subscription made after the flood is answered after it.
    draSmartPointer<IVESKSubscription> after;
    ASSERT_TRUE(connector->Subscribe("after", 1, &after)) << LastError();
    sink.Let();
    for (size_t before = 0; before == 0 || sink.Events().size() != before;) {
        before = sink.Events().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    subscription->RemoveSink(handle);
    const size_t delivered = sink.Events().size();
    subscription = nullptr;
    after = nullptr;
    connector = nullptr;
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_LT(delivered, static_cast<size_t>(kFlood)) << "nothing was dropped: the test shows nothing";
    EXPECT_EQ(static_cast<long long>(delivered) + LostIn(said, "flood"), kFlood) << said;
}
