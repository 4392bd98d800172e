#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BusClient.h"
#include "SinkFixture.h"
#include "vesk/IVESKEventSink.h"
#include "tests/support/NatsServer.h"

namespace {

// A sink that notes every call that comes after its registration was revoked. It counts its
// references; the test keeps it alive to the end, so a late call is seen, not a crash.
class StrictSink : public IVESKEventSink {
public:
    uint32 AddRef() override { return ++m_references; }
    uint32 Release() override { return --m_references; }
    bool QueryInterface(const char*, void** out) override
    {
        *out = nullptr;
        return false;
    }

    void veskEvent(uint32, IVESKEvent* event) override
    {
        kovString id;
        event->GetEventID(id);
        called();
        ++m_events;
    }
    void veskConnectionState(uint32, bool) override { called(); }
    void veskPublisherState(uint32, bool) override { called(); }

    // From now on every call is a fault.
    void Revoked() { m_revoked = true; }

    uint32 References() const { return m_references; }
    uint64_t Calls() const { return m_calls; }
    uint64_t Events() const { return m_events; }
    uint64_t LateCalls() const { return m_lateCalls; }

private:
    void called()
    {
        if (m_revoked) ++m_lateCalls;
        ++m_calls;
    }

    std::atomic<uint32> m_references{1};
    std::atomic<bool> m_revoked{false};
    std::atomic<uint64_t> m_calls{0};
    std::atomic<uint64_t> m_events{0};
    std::atomic<uint64_t> m_lateCalls{0};
};

// Publishes on `subject` as fast as the connection takes it, until destroyed.
class FullSpeedPublisher {
public:
    FullSpeedPublisher(const std::string& url, const std::string& subject) : m_client(url)
    {
        m_thread = std::thread([this, subject] {
            for (uint64_t n = 1; !m_stopping; ++n) {
                natsConnection_PublishString(m_client.Connection(), subject.c_str(), "x");
                if (n % 1000 == 0) natsConnection_Flush(m_client.Connection());  // keeps the backlog bounded
            }
        });
    }
    ~FullSpeedPublisher()
    {
        m_stopping = true;
        m_thread.join();
    }

private:
    NatsClient m_client;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

bool waitForCalls(const StrictSink& sink, uint64_t calls)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.Calls() < calls) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Adds a sink after the removals and waits for its first event. One thread delivers a
// subscription's events, one after another, each to every sink it had when it came: once the
// newest sink has one, that thread is past every call it had begun for a sink removed before,
// so that a stray late call has been made. False after 10 s without the event.
bool deliveriesOvertake(const draSmartPointer<IVESKSubscription>& subscription, std::deque<StrictSink>& sinks)
{
    StrictSink& witness = sinks.emplace_back();
    const uint32 handle = subscription->AddSink(0, &witness);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (witness.Events() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return subscription->RemoveSink(handle);
}

class RemoveSinkTest : public ConnectorFixture {};

}  // namespace

TEST_F(RemoveSinkTest, NoCallFollowsItsReturnWhileEventsArriveAtFullSpeed)
{
    draSmartPointer<IVESKSubscription> subscription;
    ASSERT_TRUE(m_connector->Subscribe("stress", 1, &subscription)) << LastError();
    FullSpeedPublisher publisher(m_server.Url(), "stress");
    std::deque<StrictSink> sinks;
    for (uint32 i = 0; i < 1000; ++i) {
        StrictSink& sink = sinks.emplace_back();
        const uint32 handle = subscription->AddSink(i, &sink);
        ASSERT_TRUE(waitForCalls(sink, 1 + i % 50)) << "no events in iteration " << i;
        ASSERT_TRUE(subscription->RemoveSink(handle)) << LastError();
        sink.Revoked();
        EXPECT_EQ(sink.References(), 1u) << "iteration " << i;
    }
    ASSERT_TRUE(deliveriesOvertake(subscription, sinks)) << LastError();
    for (const StrictSink& sink : sinks) EXPECT_EQ(sink.LateCalls(), 0u);
}

TEST_F(RemoveSinkTest, SinksComeAndGoFromSeveralThreadsAtOnce)
{
    draSmartPointer<IVESKSubscription> subscription;
    ASSERT_TRUE(m_connector->Subscribe("stress", 1, &subscription)) << LastError();
    FullSpeedPublisher publisher(m_server.Url(), "stress");
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::vector<std::deque<StrictSink>> sinks(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                StrictSink& sink = sinks[t].emplace_back();
                const uint32 handle = subscription->AddSink(t, &sink);
                if (!waitForCalls(sink, 1) || !subscription->RemoveSink(handle)) ++failures;
                sink.Revoked();
                if (sink.References() != 1) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(deliveriesOvertake(subscription, sinks[0])) << LastError();
    for (const auto& perThread : sinks)
        for (const StrictSink& sink : perThread) EXPECT_EQ(sink.LateCalls(), 0u);
}

TEST_F(RemoveSinkTest, SubscriptionsEndSafelyWhileTheirEventsFlow)
{
    // Ending a subscription while messages flow crashed libnats 3.4.1's reader thread when
    // the natsSubscription was destroyed at once; ours live on until the connection ends.
    FullSpeedPublisher publisher(m_server.Url(), "stress");
    for (uint32 i = 0; i < 500; ++i) {
        StrictSink sink;
        {
            draSmartPointer<IVESKSubscription> subscription;
            ASSERT_TRUE(m_connector->Subscribe("stress", 1, &subscription)) << LastError();
            const uint32 handle = subscription->AddSink(i, &sink);
            ASSERT_TRUE(waitForCalls(sink, 1 + i % 20)) << "no events in iteration " << i;
            if (i % 2 == 0) subscription->RemoveSink(handle);  // else the final release drops the sink
        }
        sink.Revoked();
        EXPECT_EQ(sink.References(), 1u) << "iteration " << i;
        EXPECT_EQ(sink.LateCalls(), 0u);
    }
}

TEST_F(RemoveSinkTest, RefusesAnUnknownHandle)
{
    draSmartPointer<IVESKSubscription> first;
    draSmartPointer<IVESKSubscription> second;
    ASSERT_TRUE(m_connector->Subscribe("first", 1, &first)) << LastError();
    ASSERT_TRUE(m_connector->Subscribe("second", 1, &second)) << LastError();
    StrictSink sink;
    const uint32 handle = first->AddSink(1, &sink);
    const uint32 other = first->AddSink(1, &sink);
    EXPECT_NE(handle, other);
    EXPECT_EQ(sink.References(), 3u);
    EXPECT_FALSE(second->RemoveSink(handle));
    EXPECT_EQ(LastError(), "no sink of 'second' is registered under the handle " + std::to_string(handle));
    EXPECT_TRUE(first->RemoveSink(handle));
    EXPECT_FALSE(first->RemoveSink(handle));
    EXPECT_TRUE(first->RemoveSink(other));
    EXPECT_EQ(sink.References(), 1u);
}
