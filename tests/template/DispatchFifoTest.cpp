#include "system/template/DispatchFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CountingObject.h"
#include "system/template/SmartPointer.h"
#include "tests/support/ThreadState.h"

namespace {

struct Item {
    int producer = -1;
    int sequence = -1;
};

TEST(DispatchFifo, PostsFromSeveralThreadsComeOutOnceEachInEachThreadsOrder)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    draDispatchFifo<Item, const Item&> fifo;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&fifo, p] {
            for (int i = 0; i < kPerProducer; ++i) fifo.Post(Item{p, i});
        });
    }
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kPerProducer; ++n) {
        Item item;
        fifo.Take(item);
        ASSERT_GE(item.producer, 0);
        ASSERT_EQ(item.sequence, next[item.producer]) << "producer " << item.producer;
        ++next[item.producer];
    }
    for (std::thread& t : producers) t.join();
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

TEST(DispatchFifo, TakeOnAnEmptyQueueBlocksUntilTheNextPost)
{
    draDispatchFifo<Item, const Item&> fifo;
    std::atomic<bool> taken{false};
    std::atomic<pid_t> consumerThread{0};
    Item item;
    std::thread consumer([&] {
        consumerThread = CurrentThreadId();
        fifo.Take(item);
        taken = true;
    });
    while (consumerThread == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilThreadSleeps(consumerThread)) << "Take did not wait on the empty queue";
    EXPECT_FALSE(taken);
    fifo.Post(Item{1, 42});
    consumer.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(item.sequence, 42);
}

TEST(DispatchFifo, TakeBeforeAndAfterPostBothDeliver)
{
    draDispatchFifo<Item, const Item&> fifo;
    fifo.Post(Item{0, 1});
    Item first;
    fifo.Take(first);
    EXPECT_EQ(first.sequence, 1);

    Item second;
    std::thread consumer([&] { fifo.Take(second); });
    fifo.Post(Item{0, 2});
    consumer.join();
    EXPECT_EQ(second.sequence, 2);
}

struct RefItem {
    draSmartPointer<CountingObject> object;
};

TEST(DispatchFifo, AQueuedElementHoldsOneReferenceAndTheTakerGetsIt)
{
    std::string log;
    CountingObject event("e", log);
    draDispatchFifo<RefItem, const RefItem&> fifo;
    {
        RefItem local;
        local.object.Attach(&event);
        fifo.Post(local);
    }
    EXPECT_EQ(event.Count(), 2u);
    {
        RefItem taken;
        fifo.Take(taken);
        EXPECT_EQ(event.Count(), 2u);  // the node's reference went over to `taken`
    }
    EXPECT_EQ(event.Count(), 1u);
}

TEST(DispatchFifo, DestroyingTheQueueReleasesWhatIsStillQueued)
{
    std::string log;
    CountingObject a("a", log), b("b", log);
    {
        draDispatchFifo<RefItem, const RefItem&> fifo;
        for (CountingObject* object : {&a, &b, &a}) {
            RefItem local;
            local.object.Attach(object);
            fifo.Post(local);
        }
        EXPECT_EQ(a.Count(), 3u);
        log.clear();
    }
    EXPECT_EQ(log, "deref(a) deref(b) deref(a) ");
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_EQ(b.Count(), 1u);
}

TEST(DispatchFifo, DestroyingAnEmptyQueueReleasesNothing)
{
    std::string log;
    {
        draDispatchFifo<RefItem, const RefItem&> fifo;
    }
    EXPECT_EQ(log, "");
}

}  // namespace
