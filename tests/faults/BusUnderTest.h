#pragma once

// A private daemon of one bus, started for one test and stopped with it, and a raw publisher on
// it: the bus's own client, which sends what no VESK publisher would (any bytes, any attribute,
// no numbering), for the tests of what the watcher makes of it.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/NatsServer.h"

enum class BusKind { Nats, Redis, Mqtt };

// The name of a test's case on `info.param`: "Nats", "Redis" or "Mqtt"; PrintTo says the same.
std::string BusName(const testing::TestParamInfo<BusKind>& info);
void PrintTo(BusKind kind, std::ostream* out);

// Headers on NATS, user properties on MQTT 5; Redis has none.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// How a message goes out, where its bus has the choice.
struct Sending {
    int qos = 0;            // MQTT's quality of service
    bool retained = false;  // MQTT: the broker keeps it for later subscribers, and lists its topic
    std::string reply;      // NATS: the reply subject; none when empty

    // The default but for one choice: a designated initializer that leaves out the others is
    // what g++ 12 warns of (-Wmissing-field-initializers).
    static Sending AtQos(int qos);
    static Sending Retained();
    static Sending WithReply(const std::string& reply);
};

class BusUnderTest {
public:
    virtual ~BusUnderTest() = default;

    // The environment of a vesk-watch or vesk-publish on this daemon.
    virtual std::vector<std::string> Env() const = 0;

    // Publishes `payload`, byte for byte, on `channel` with `attributes`, in the order of the
    // calls; returns once the daemon has it. Attributes on Redis fail the test.
    virtual void Publish(const std::string& channel, const Attributes& attributes, const std::string& payload,
                         const Sending& sending = {}) = 0;
};

std::unique_ptr<BusUnderTest> StartBus(BusKind kind);

// NATS, with the two more things its tests ask of it.
class NatsBus : public BusUnderTest {
public:
    NatsBus();
    ~NatsBus() override;

    std::vector<std::string> Env() const override;
    void Publish(const std::string& channel, const Attributes& attributes, const std::string& payload,
                 const Sending& sending = {}) override;
    // Publish without waiting for the server: for many messages in a row, the last of them
    // by Publish.
    void Send(const std::string& channel, const Attributes& attributes, const std::string& payload,
              const Sending& sending = {});
    // Subscribes until the bus stops: the daemon then lists the subject.
    void Subscribe(const std::string& subject);

private:
    NatsServer m_server;
    natsConnection* m_connection = nullptr;
    std::vector<natsSubscription*> m_subscriptions;
};
