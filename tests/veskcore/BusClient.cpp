/*
 * Gives the bus tests two ways to the daemon: the shared connector, obtained through the helper
 * component, and an independent libnats client for traffic of their own. Failures of the client
 * are recorded with ADD_FAILURE, which neither throws nor returns, so a test runs on after them.
 */
#include "BusClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "system/Component.h"
#include "system/Output.h"

bool TryConnectShared(const std::string& daemon, draSmartPointer<IVESKConnector>& connector)
{
    // The 1 overwrites a value already set. This must come before the helper is asked for the
    // connector, and the variable stays set afterwards.
    setenv("VESK_DAEMON", daemon.c_str(), 1);
    draSmartPointer<IVESKHelper> helper;
    if (!kovCreateComponent("veskcore:helper", "IVESKHelper", reinterpret_cast<void**>(&helper))) return false;
    return helper->GetSharedConnector(&connector);
}

void ConnectShared(const std::string& daemon, draSmartPointer<IVESKConnector>& connector)
{
    // The test goes on after this failure, so a caller has to check the connector before using it.
    if (!TryConnectShared(daemon, connector)) ADD_FAILURE() << "cannot connect to " << daemon << ": " << LastError();
}

std::string LastError()
{
    return kovGetLastError();
}

NatsClient::NatsClient(const std::string& url)
{
    const natsStatus status = natsConnection_ConnectTo(&m_connection, url.c_str());
    if (status != NATS_OK) ADD_FAILURE() << "cannot connect a test client to " << url << ": " << natsStatus_GetText(status);
}

NatsClient::~NatsClient()
{
    natsConnection_Destroy(m_connection);
    for (natsSubscription* subscription : m_subscriptions) natsSubscription_Destroy(subscription);
}

void NatsClient::Subscribe(const std::string& subject)
{
    natsSubscription* subscription = nullptr;
    const natsStatus status = natsConnection_SubscribeSync(&subscription, m_connection, subject.c_str());
    // Only a subscription that was made is stored, so the destructor has no null to destroy.
    if (status != NATS_OK) ADD_FAILURE() << "cannot subscribe a test client to " << subject << ": " << natsStatus_GetText(status);
    else m_subscriptions.push_back(subscription);
}

void NatsClient::Flush()
{
    // A flush waits up to 5000 ms for the server's answer to a ping; by then the server has
    // handled what was sent before it.
    const natsStatus status = natsConnection_FlushTimeout(m_connection, 5000);
    if (status != NATS_OK) ADD_FAILURE() << "flush failed: " << natsStatus_GetText(status);
}

void NatsClient::Publish(natsMsg* message)
{
    const natsStatus status = natsConnection_PublishMsg(m_connection, message);
    // Destroyed before the status is looked at, so a failed publish does not leak it. The caller
    // must not touch the message afterwards.
    natsMsg_Destroy(message);
    if (status != NATS_OK) ADD_FAILURE() << "publish failed: " << natsStatus_GetText(status);
    Flush();
}

void NatsClient::Publish(const std::string& subject, const std::string& data)
{
    Publish(NewMessage(subject, data));
}

natsMsg* NewMessage(const std::string& subject, const std::string& data, const std::string& reply)
{
    natsMsg* message = nullptr;
    // An empty reply becomes null, meaning no reply subject. The data goes with its length, so it
    // may contain zero bytes.
    const natsStatus status = natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(), data.data(),
                                             static_cast<int>(data.size()));
    if (status != NATS_OK) ADD_FAILURE() << "cannot create a message: " << natsStatus_GetText(status);
    return message;
}
