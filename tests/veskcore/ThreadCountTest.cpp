#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "BusClient.h"
#include "RecordingSink.h"
#include "tests/support/NatsServer.h"

namespace {

int threadsOfThisProcess()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    ADD_FAILURE() << "no thread count in /proc/self/status";
    return -1;
}

}  // namespace

TEST(ThreadCount, TenThousandSubscriptionsShareAFewDeliveryThreads)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(server.Url(), connector);
    ASSERT_FALSE(!connector);
    const int before = threadsOfThisProcess();

    constexpr int kSubscriptions = 10000;
    RecordingSink sink;
    std::vector<draSmartPointer<IVESKSubscription>> subscriptions(kSubscriptions);
    std::vector<uint32> handles;
    for (int i = 0; i < kSubscriptions; ++i) {
        const std::string channel = "channel." + std::to_string(i);
        ASSERT_TRUE(connector->Subscribe(channel.c_str(), 1, &subscriptions[i])) << LastError();
        handles.push_back(subscriptions[i]->AddSink(i, &sink));
    }
    NatsClient publisher(server.Url());
    publisher.Publish("channel.0", "first");
    publisher.Publish("channel.9999", "last");
    EXPECT_TRUE(sink.WaitForEvents(2));

    const int after = threadsOfThisProcess();
    EXPECT_LE(after - before, 4) << before << " threads before, " << after << " after";
    EXPECT_LE(after, 32);
    for (int i = 0; i < kSubscriptions; ++i) subscriptions[i]->RemoveSink(handles[i]);
}
