#include <gtest/gtest.h>

#include "CountingGate.h"
#include "system/template/DispatchFifo.h"

namespace {

TEST(DispatchFifoGate, OpensOnlyWhenTheQueueBecomesNonEmptyAndClosesOnlyWhenItEmpties)
{
    draDispatchFifo<int, int> fifo;
    gateCalls = {};

    fifo.Post(1);
    EXPECT_EQ(gateCalls.opens, 1);
    fifo.Post(2);
    fifo.Post(3);
    EXPECT_EQ(gateCalls.opens, 1) << "a non-empty queue's gate is already open";

    int item = 0;
    fifo.Take(item);
    fifo.Take(item);
    EXPECT_EQ(gateCalls.closes, 0) << "taking an element that is not the last leaves the gate open";
    fifo.Take(item);
    EXPECT_EQ(item, 3);
    EXPECT_EQ(gateCalls.closes, 1);

    fifo.Post(4);
    EXPECT_EQ(gateCalls.opens, 2);
}

TEST(DispatchFifoGate, DestructionClosesTheGate)
{
    gateCalls = {};
    {
        draDispatchFifo<int, int> fifo;
        fifo.Post(1);
    }
    EXPECT_EQ(gateCalls.opens, 1);
    EXPECT_EQ(gateCalls.closes, 1);
}

}  // namespace
