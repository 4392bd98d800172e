/*
 * Checks a gate whose Wait passes while it is open and blocks while it is closed. Waiting threads
 * set an atomic flag or counter after Wait; the main thread reads it, calls Open, joins and reads
 * it again. The last test couples two gates so that two threads take strict turns.
 */
#include "system/Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(kovGate, WaitReturnsAtOnceWhileOpen)
{
    kovGate gate(true);
    gate.Wait();
    gate.Wait();  // the first Wait left it open
}

TEST(kovGate, WaitBlocksUntilAnotherThreadOpens)
{
    kovGate gate(false);
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        gate.Wait();
        passed = true;
    });
    EXPECT_FALSE(passed) << "Wait returned while the gate was closed";
    gate.Open();
    waiter.join();
    EXPECT_TRUE(passed);
}

TEST(kovGate, OneOpenReleasesEveryWaiter)
{
    kovGate gate(false);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&] {
            gate.Wait();
            ++passed;
        });
    }
    EXPECT_EQ(passed, 0);
    gate.Open();
    // The joins come before the final count, so a waiter that was not released shows as a hang and
    // not as a wrong number.
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(passed, 8);
}

TEST(kovGate, CloseMakesWaitBlockAgain)
{
    kovGate gate(true);
    gate.Close();
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        gate.Wait();
        passed = true;
    });
    EXPECT_FALSE(passed);
    gate.Open();
    waiter.join();
    EXPECT_TRUE(passed);
}

// A ping-pong in both directions: every round trip needs each side's Open to reach the other.
TEST(kovGate, HandsTurnsBackAndForthBetweenThreads)
{
    constexpr int kRounds = 2000;
    kovGate ping(false);
    kovGate pong(false);
    // A plain int is enough because the gates order the accesses, and the join precedes the final
    // read.
    int turns = 0;  // written by whichever side holds the turn
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping.Wait();
            // Closing must come before pong opens: the other side may open ping for the next round
            // straight after that, and a later Close would wipe out that Open and leave both sides
            // waiting.
            ping.Close();
            ++turns;
            pong.Open();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ++turns;
        ping.Open();
        pong.Wait();
        pong.Close();
    }
    partner.join();
    EXPECT_EQ(turns, 2 * kRounds);
}
