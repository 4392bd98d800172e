/*
 * Puts the reference count under load from eight threads at once, in two ways. In the first test
 * the creator keeps its reference while the threads take and drop their own, so the count must
 * come back to exactly 1. In the second each thread owns one reference and drops it, so whichever
 * comes last destroys the object while the others may just have finished writing to it.
 */
#include "system/Component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "system/Interface.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 20000;

class CountedComponent : public kovComponent, public IKOVInterface {
public:
    explicit CountedComponent(std::atomic<int>* destructions) : m_destructions(destructions)
    {
        x_SetInterface("IKOVInterface", static_cast<IKOVInterface*>(this), nullptr);
    }
    // Counts instead of setting a flag, so that a second destruction would show as 2.
    ~CountedComponent() override { ++*m_destructions; }

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override
    {
        return object_QueryInterface(name, out);
    }

private:
    std::atomic<int>* m_destructions;
};

}  // namespace

TEST(kovComponentThreads, CountsFromManyThreadsBalance)
{
    std::atomic<int> destructions{0};
    CountedComponent* component = new CountedComponent(&destructions);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([component] {
            for (int i = 0; i < kRoundsPerThread; ++i) {
                void* part = nullptr;
                // The query takes one reference and AddRef a second, so two releases bring each
                // round back to where it began.
                if (component->QueryInterface("IKOVInterface", &part)) {
                    static_cast<IKOVInterface*>(part)->AddRef();
                    static_cast<IKOVInterface*>(part)->Release();
                    static_cast<IKOVInterface*>(part)->Release();
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(destructions, 0);
    EXPECT_EQ(component->Release(), 0u);
    EXPECT_EQ(destructions, 1);
}

namespace {

// Each thread writes its own mark, without a lock, before it drops its reference; the
// destructor reads them all. Only the ordering of the count makes that safe.
class MarkedComponent : public kovComponent {
public:
    explicit MarkedComponent(int* markSum) : m_markSum(markSum) {}
    ~MarkedComponent() override
    {
        // Plain reads of what other threads wrote: each release has to make its thread's earlier
        // write visible to the thread that destroys.
        for (int mark : marks) *m_markSum += mark;
    }
    // One element for each thread, so the writers don't conflict with each other.
    int marks[kThreads] = {};

private:
    int* m_markSum;
};

}  // namespace

TEST(kovComponentThreads, LastReleaseOnAnyThreadDestroysOnceAndSeesEveryWrite)
{
    for (int round = 0; round < 200; ++round) {
        int markSum = 0;
        MarkedComponent* component = new MarkedComponent(&markSum);
        // Starts at 1 because the creator's reference serves the first thread: 1 + 7 makes 8.
        for (int t = 1; t < kThreads; ++t) component->object_AddRef();
        // Holds the threads back until all are started, so that their releases fall close
        // together.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([component, t, &go] {
                while (!go) std::this_thread::yield();
                component->marks[t] = 1;
                // Must be the thread's last use of the component, which may be gone once this
                // returns.
                component->object_Release();
            });
        }
        go = true;
        for (std::thread& thread : threads) thread.join();
        ASSERT_EQ(markSum, kThreads) << "round " << round;
    }
}
