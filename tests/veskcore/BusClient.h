#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

#include "system/template/SmartPointer.h"
#include "vesk/IVESKConnector.h"
#include "vesk/IVESKEvent.h"
#include "vesk/IVESKHelper.h"
#include "vesk/IVESKSubscription.h"

// The shared connector as the program gets it: VESK_DAEMON set to `daemon`, the component
// "veskcore:helper" created by name, the helper released. Fails the test (and leaves
// `connector` empty) when that does not work. The connection is read from the environment
// only while no connector exists, so every test releases all it holds before the next one.
void ConnectShared(const std::string& daemon, draSmartPointer<IVESKConnector>& connector);

// As ConnectShared, but gives the result: true with `connector` filled, or false with the
// last error describing the failure.
bool TryConnectShared(const std::string& daemon, draSmartPointer<IVESKConnector>& connector);

// The calling thread's last error, as fputerr writes it.
std::string LastError();

// A plain libnats client for the test's own traffic.
class NatsClient {
public:
    explicit NatsClient(const std::string& url);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    natsConnection* Connection() const { return m_connection; }

    // A synchronous subscription kept until the client ends; Flush makes it known.
    void Subscribe(const std::string& subject);
    void Flush();

    // Publishes `message` (taking it over) and flushes.
    void Publish(natsMsg* message);
    void Publish(const std::string& subject, const std::string& data);

private:
    natsConnection* m_connection = nullptr;
    std::vector<natsSubscription*> m_subscriptions;  // destroyed after the connection
};

// A message to publish: `subject`, `reply` (may be empty), `data`.
natsMsg* NewMessage(const std::string& subject, const std::string& data, const std::string& reply = "");
