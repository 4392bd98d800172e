#include "tests/faults/BusUnderTest.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempDir.h"

namespace {

const char* NameOf(BusKind kind)
{
    switch (kind) {
    case BusKind::Nats:
        return "Nats";
    case BusKind::Redis:
        return "Redis";
    case BusKind::Mqtt:
        return "Mqtt";
    }
    return "?";
}

class RedisBus : public BusUnderTest {
public:
    std::vector<std::string> Env() const override { return {"VESK_DAEMON=" + m_server.Url()}; }

    void Publish(const std::string& channel, const Attributes& attributes, const std::string& payload,
                 const Sending&) override
    {
        EXPECT_TRUE(attributes.empty()) << "a Redis message has no attributes";
        // redis-cli -x takes its last argument from standard input, byte for byte.
        const std::string file = m_files.Write("payload", payload);
        const RunResult r = RunProgram({"sh", "-c", "exec \"$0\" -h 127.0.0.1 -p \"$1\" -x publish \"$2\" < \"$3\"",
                                        REDIS_CLI_PROGRAM, std::to_string(m_server.Port()), channel, file});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }

private:
    RedisServer m_server;
    TempDir m_files{"redis-publisher"};
};

class MqttBus : public BusUnderTest {
public:
    std::vector<std::string> Env() const override { return {"VESK_DAEMON=" + m_broker.Url()}; }

    void Publish(const std::string& channel, const Attributes& attributes, const std::string& payload,
                 const Sending& sending) override
    {
        // From a file, which carries any byte; an argument ends at the first NUL.
        std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(m_broker.Port()),
                                      "-V", "5", "-t", channel, "-f", m_files.Write("payload", payload),
                                      "-q", std::to_string(sending.qos)};
        if (sending.retained) argv.push_back("-r");
        for (const auto& [name, value] : attributes) argv.insert(argv.end(), {"-D", "publish", "user-property", name, value});
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }

private:
    MosquittoBroker m_broker;
    TempDir m_files{"mqtt-publisher"};
};

}  // namespace

std::string BusName(const testing::TestParamInfo<BusKind>& info)
{
    return NameOf(info.param);
}

void PrintTo(BusKind kind, std::ostream* out)
{
    *out << NameOf(kind);
}

Sending Sending::AtQos(int qos)
{
    Sending sending;
    sending.qos = qos;
    return sending;
}

Sending Sending::Retained()
{
    Sending sending;
    sending.retained = true;
    return sending;
}

Sending Sending::WithReply(const std::string& reply)
{
    Sending sending;
    sending.reply = reply;
    return sending;
}

std::unique_ptr<BusUnderTest> StartBus(BusKind kind)
{
    if (kind == BusKind::Nats) return std::make_unique<NatsBus>();
    if (kind == BusKind::Redis) return std::make_unique<RedisBus>();
    return std::make_unique<MqttBus>();
}

NatsBus::NatsBus()
{
    EXPECT_EQ(natsConnection_ConnectTo(&m_connection, m_server.Url().c_str()), NATS_OK) << nats_GetLastError(nullptr);
}

NatsBus::~NatsBus()
{
    for (natsSubscription* subscription : m_subscriptions) natsSubscription_Destroy(subscription);
    natsConnection_Destroy(m_connection);
}

std::vector<std::string> NatsBus::Env() const
{
    return {"VESK_DAEMON=" + m_server.Url()};
}

void NatsBus::Publish(const std::string& channel, const Attributes& attributes, const std::string& payload,
                      const Sending& sending)
{
    Send(channel, attributes, payload, sending);
    const natsStatus status = natsConnection_FlushTimeout(m_connection, 10000);
    EXPECT_EQ(status, NATS_OK) << natsStatus_GetText(status);
}

void NatsBus::Send(const std::string& channel, const Attributes& attributes, const std::string& payload,
                   const Sending& sending)
{
    // Without attributes the message has no headers at all, and goes out as a plain PUB.
    natsMsg* message = nullptr;
    natsStatus status = natsMsg_Create(&message, channel.c_str(), sending.reply.empty() ? nullptr : sending.reply.c_str(),
                                       payload.data(), static_cast<int>(payload.size()));
    for (const auto& [name, value] : attributes) {
        if (status == NATS_OK) status = natsMsgHeader_Add(message, name.c_str(), value.c_str());
    }
    if (status == NATS_OK) status = natsConnection_PublishMsg(m_connection, message);
    EXPECT_EQ(status, NATS_OK) << natsStatus_GetText(status);
    natsMsg_Destroy(message);
}

void NatsBus::Subscribe(const std::string& subject)
{
    natsSubscription* subscription = nullptr;
    natsStatus status = natsConnection_SubscribeSync(&subscription, m_connection, subject.c_str());
    if (status == NATS_OK) status = natsConnection_FlushTimeout(m_connection, 5000);
    EXPECT_EQ(status, NATS_OK) << natsStatus_GetText(status);
    if (subscription != nullptr) m_subscriptions.push_back(subscription);
}
