// Sinks that call into the bus client from their callbacks: what they may do there, and that
// nothing hangs when they do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "BusClient.h"
#include "SinkFixture.h"
#include "ConventionPublisher.h"
#include "RecordingSink.h"
#include "tests/support/NatsServer.h"

namespace {

// Publishes `data` on `subject` until `done` holds, a message every 20 ms, for at most 10 s: a
// subscription made from a callback is there some time after the call.
bool publishUntil(NatsClient& client, const std::string& subject, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        client.Publish(subject, "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class SinkCallbackTest : public ConnectorFixture {};

}  // namespace

// Where a sink subscribes: once from its first publisher state (the control sequence), once
// from its first event (a delivery thread). Either way the new subscription delivers, and the
// first one goes on hearing its publisher's state.
TEST_F(SinkCallbackTest, ASinkSubscribesAndAddsASinkFromItsCallback)
{
    for (const bool fromEvent : {false, true}) {
        SCOPED_TRACE(fromEvent ? "from an event" : "from a publisher state");
        draSmartPointer<IVESKSubscription> orders;
        ASSERT_TRUE(m_connector->Subscribe("orders", 1, &orders)) << LastError();
        CallingSink watcher;
        RecordingSink invoicesSink;
        draSmartPointer<IVESKSubscription> invoices;  // written once, by the callback
        std::atomic<uint32> invoicesHandle{0};
        std::once_flag once;
        const auto subscribe = [&] {
            std::call_once(once, [&] {
                IVESKSubscription* made = nullptr;
                if (!m_connector->Subscribe("invoices", 1, &made)) return;
                invoicesHandle = made->AddSink(7, &invoicesSink);
                invoices.AttachNew(made);
            });
        };
        if (fromEvent) watcher.onEvent = [&](IVESKEvent*) { subscribe(); };
        else watcher.onPublisherState = [&](bool) { subscribe(); };
        const uint32 watcherHandle = orders->AddSink(1, &watcher);
        NatsClient client(m_server.Url());
        if (fromEvent) client.Publish("orders", "first");

        ASSERT_TRUE(publishUntil(client, "invoices", [&] { return !invoicesSink.Events().empty(); }));
        EXPECT_EQ(invoicesSink.Events().front().cookie, 7u);
        ASSERT_TRUE(watcher.WaitForPublisherStates(1));
        ConventionPublisher publisher(m_server.Url(), "orders", "p1");
        EXPECT_TRUE(watcher.WaitFor([](const std::vector<SinkRecord>& records) {
            return !records.empty() && records.back().kind == SinkRecord::PublisherState && records.back().connected;
        })) << "the presence clock stopped";

        EXPECT_TRUE(invoices->RemoveSink(invoicesHandle));
        EXPECT_TRUE(orders->RemoveSink(watcherHandle));
        EXPECT_EQ(invoicesSink.References(), 1u);
    }
}

TEST_F(SinkCallbackTest, ASinkCannotRemoveItselfFromItsOwnCallbackAndIsToldWhy)
{
    for (const bool fromEvent : {false, true}) {
        SCOPED_TRACE(fromEvent ? "from an event" : "from a publisher state");
        draSmartPointer<IVESKSubscription> orders;
        ASSERT_TRUE(m_connector->Subscribe("orders", 1, &orders)) << LastError();
        CallingSink sink;
        std::atomic<uint32> handle{0};
        std::atomic<int> answered{0};  // 1: refused, 2: removed
        std::string error;             // written before `answered`
        const auto removeItself = [&] {
            while (handle == 0) std::this_thread::yield();
            if (answered != 0) return;
            const bool removed = orders->RemoveSink(handle);
            error = LastError();
            answered = removed ? 2 : 1;
        };
        if (fromEvent) sink.onEvent = [&](IVESKEvent*) { removeItself(); };
        else sink.onPublisherState = [&](bool) { removeItself(); };
        handle = orders->AddSink(1, &sink);
        NatsClient client(m_server.Url());
        ASSERT_TRUE(publishUntil(client, "orders", [&] { return answered != 0; }));
        ASSERT_EQ(answered, 1) << "it removed itself";
        EXPECT_NE(error.find("cannot remove the sink of 'orders' under the handle"), std::string::npos) << error;
        EXPECT_NE(error.find("from its own callback"), std::string::npos) << error;

        // Still registered: it hears on, and goes when removed from outside.
        const size_t heard = sink.Events().size();
        ASSERT_TRUE(publishUntil(client, "orders", [&] { return sink.Events().size() > heard; }));
        EXPECT_TRUE(orders->RemoveSink(handle)) << LastError();
        EXPECT_EQ(sink.References(), 1u);
    }
}

TEST_F(SinkCallbackTest, ASinkRemovesAnotherFromItsCallbackAndNoCallOfThatOneFollows)
{
    for (const bool fromEvent : {false, true}) {
        SCOPED_TRACE(fromEvent ? "from an event" : "from a publisher state");
        draSmartPointer<IVESKSubscription> orders;
        ASSERT_TRUE(m_connector->Subscribe("orders", 1, &orders)) << LastError();
        CallingSink remover;
        RecordingSink removed;
        std::atomic<uint32> removedHandle{0};
        std::atomic<bool> done{false};
        std::atomic<size_t> heardWhenRemoved{0};
        std::once_flag once;
        const auto removeOther = [&] {
            while (removedHandle == 0) std::this_thread::yield();
            std::call_once(once, [&] {
                EXPECT_TRUE(orders->RemoveSink(removedHandle)) << LastError();
                heardWhenRemoved = removed.Records().size();
                done = true;
            });
        };
        if (fromEvent) remover.onEvent = [&](IVESKEvent*) { removeOther(); };
        else remover.onPublisherState = [&](bool) { removeOther(); };
        removedHandle = orders->AddSink(2, &removed);
        const uint32 removerHandle = orders->AddSink(1, &remover);
        NatsClient client(m_server.Url());
        ASSERT_TRUE(publishUntil(client, "orders", [&] { return done.load(); }));
        EXPECT_EQ(removed.References(), 1u);
        for (int n = 0; n < 20; ++n) client.Publish("orders", "after");
        ASSERT_TRUE(remover.WaitFor([](const std::vector<SinkRecord>& records) {
            return std::count_if(records.begin(), records.end(), [](const SinkRecord& r) { return r.data == "after"; }) == 20;
        }));
        EXPECT_EQ(removed.Records().size(), heardWhenRemoved.load()) << "a call came after RemoveSink returned";
        EXPECT_TRUE(orders->RemoveSink(removerHandle));
    }
}

// The program may drop its last reference to a subscription anywhere, also inside a sink's
// call on the library's delivery thread, where ending the subscription at once would wait for
// that very thread.
TEST_F(SinkCallbackTest, ASinkReleasesItsSubscriptionFromItsOwnCallback)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        IVESKSubscription* orders = nullptr;
        ASSERT_TRUE(m_connector->Subscribe("orders", 1, &orders)) << LastError();
        CallingSink sink;
        std::atomic<IVESKSubscription*> held{orders};
        sink.onEvent = [&](IVESKEvent*) {
            if (IVESKSubscription* subscription = held.exchange(nullptr)) subscription->Release();
        };
        orders->AddSink(1, &sink);  // never removed: the subscription's end lets go of the sink
        NatsClient client(m_server.Url());
        client.Publish("orders", "last");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sink.References() != 1u && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(sink.References(), 1u) << "the subscription did not end";
        EXPECT_EQ(held.load(), nullptr);
    }
}

// A refused subscription has gone out to the daemon, and its end waits for the library's
// delivery thread: inside an event's call, on that very thread, it must not wait there.
TEST(SinkCallbackRefusal, ASubscriptionRefusedInsideACallbackFailsWithTheReasonAndNothingHangs)
{
    NatsServer server(
        "authorization { users = [ {user: u, password: Pa55word, permissions: { subscribe: { deny: [\"secret.>\"] } } } ] }\n");
    draSmartPointer<IVESKConnector> connector;
    ConnectShared("nats://u:Pa55word@127.0.0.1:" + std::to_string(server.Port()), connector);
    ASSERT_FALSE(!connector);
    draSmartPointer<IVESKSubscription> orders;
    ASSERT_TRUE(connector->Subscribe("orders", 1, &orders)) << LastError();
    CallingSink sink;
    std::atomic<int> refused{0};
    std::string error;  // written before `refused`
    sink.onEvent = [&](IVESKEvent*) {
        if (refused != 0) return;
        draSmartPointer<IVESKSubscription> secret;
        const bool subscribed = connector->Subscribe("secret.plans", 1, &secret);
        error = LastError();
        refused = subscribed ? 2 : 1;
    };
    const uint32 handle = orders->AddSink(1, &sink);
    NatsClient client("nats://u:Pa55word@127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_TRUE(publishUntil(client, "orders", [&] { return refused != 0; }));
    ASSERT_EQ(refused, 1);
    EXPECT_NE(error.find("subscription to 'secret.plans' refused by the daemon: "), std::string::npos) << error;
    const size_t heard = sink.Events().size();
    ASSERT_TRUE(publishUntil(client, "orders", [&] { return sink.Events().size() > heard; })) << "the delivery thread hangs";
    EXPECT_TRUE(orders->RemoveSink(handle));
}

TEST_F(SinkCallbackTest, NoCallbackComesOnTheThreadThatAddsTheSink)
{
    draSmartPointer<IVESKSubscription> orders;
    ASSERT_TRUE(m_connector->Subscribe("orders", 1, &orders)) << LastError();
    RecordingSink first;
    const uint32 firstHandle = orders->AddSink(1, &first);
    m_server.Stop();
    ASSERT_TRUE(first.WaitForConnectionStates(1));

    CallingSink late;  // the daemon is gone: it hears so first
    const uint32 lateHandle = orders->AddSink(2, &late);
    ASSERT_TRUE(late.WaitForConnectionStates(1));
    EXPECT_EQ(late.Threads().count(std::this_thread::get_id()), 0u);
    EXPECT_TRUE(orders->RemoveSink(lateHandle));
    EXPECT_TRUE(orders->RemoveSink(firstHandle));
}
