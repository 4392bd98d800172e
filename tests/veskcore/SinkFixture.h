#pragma once

#include <gtest/gtest.h>

#include "BusClient.h"
#include "RecordingSink.h"
#include "tests/support/NatsServer.h"

// The shared connector of a private daemon, released at the end of the test.
class ConnectorFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ConnectShared(m_server.Url(), m_connector);
        ASSERT_FALSE(!m_connector);
    }

    NatsServer m_server;
    draSmartPointer<IVESKConnector> m_connector;
};

// A subscription of the shared connector with a recording sink, removed at the end of the test.
class SinkFixture : public ConnectorFixture {
protected:

    void TearDown() override
    {
        if (!m_subscription) return;
        m_subscription->RemoveSink(m_handle);
        m_subscription = nullptr;
    }

    // Subscribes to `channel` and registers the sink under `cookie`.
    void SubscribeSink(const char* channel, uint32 cookie)
    {
        ASSERT_TRUE(m_connector->Subscribe(channel, 1, &m_subscription)) << LastError();
        m_handle = m_subscription->AddSink(cookie, &m_sink);
    }

    RecordingSink m_sink;
    draSmartPointer<IVESKSubscription> m_subscription;
    uint32 m_handle = 0;
};
