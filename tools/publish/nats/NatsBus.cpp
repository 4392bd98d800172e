#include "tools/publish/nats/NatsBus.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "system/Output.h"
#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/Convention.h"
#include "veskbase/Escape.h"
#include "veskbase/nats/NatsLibraryReason.h"

namespace {

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kFinalFlushTimeoutMs = 10000;

bool configure(natsOptions* options, const veskcore::DaemonUrls& daemon, veskcore::Authentication& authentication)
{
    std::string reason;
    if (!veskcore::ReadAuthentication(authentication, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    std::vector<const char*> servers;
    for (const std::string& url : daemon.urls) servers.push_back(url.c_str());
    natsStatus status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, kConnectTimeoutMs);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status != NATS_OK) return FailWith("invalid VESK_DAEMON '" + daemon.shown + "'", status, daemon);
    if (!veskcore::ApplyAuthentication(options, daemon, authentication, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    return true;
}

// The headers that the publisher sets itself, in place of attributes of the same names.
bool IsNumberingHeader(const std::string& name)
{
    return name == veskcore::kEventIdHeader || name == veskcore::kPublisherHeader || name == veskcore::kSequenceHeader;
}

// One channel's events. Every event is the same message with its own Vesk-Event-Id and
// Vesk-Sequence (the event's number, on this channel's events counted from 1): the client
// library hands each destroyed message to its collector thread, and a message made per event
// cut the rate to a quarter.
class NatsChannelEvents final : public ChannelEvents {
public:
    NatsChannelEvents(natsConnection* connection, const veskcore::DaemonUrls& daemon, std::string idPrefix,
                      natsMsg* message)
        : m_connection(connection), m_daemon(daemon), m_idPrefix(std::move(idPrefix)), m_message(message)
    {
    }
    ~NatsChannelEvents() override { natsMsg_Destroy(m_message); }

    bool Publish(long long number) override
    {
        m_id.assign(m_idPrefix).append(std::to_string(number));
        natsStatus status = natsMsgHeader_Set(m_message, veskcore::kEventIdHeader, m_id.c_str());
        if (status == NATS_OK)
            status = natsMsgHeader_Set(m_message, veskcore::kSequenceHeader, std::to_string(number).c_str());
        if (status == NATS_OK) status = natsConnection_PublishMsg(m_connection, m_message);
        if (status == NATS_OK) return true;
        kovSetLastError("%s", veskcore::NatsLibraryReason(status, m_daemon.secrets).c_str());
        return false;
    }

    const std::string& LastId() const override { return m_id; }

private:
    natsConnection* const m_connection;
    const veskcore::DaemonUrls& m_daemon;
    const std::string m_idPrefix;
    natsMsg* const m_message;
    std::string m_id;
};

// The bytes of an event's headers as libnats 3.4.1 encodes them: "NATS/1.0\r\n", a line
// "Name: value\r\n" for each value, and an empty line. They are the attributes and the id,
// the publisher and the number, which take the place of any attribute of the same names
// (NatsChannelEvents sets them so).
unsigned long long headerBytes(const Settings& settings, const std::string& id, const std::string& publisher,
                               const std::string& number)
{
    const auto line = [](const std::string& name, const std::string& value) {
        return name.size() + strlen(": ") + value.size() + strlen("\r\n");
    };
    unsigned long long bytes = strlen("NATS/1.0\r\n") + line(veskcore::kEventIdHeader, id) +
                               line(veskcore::kPublisherHeader, publisher) + line(veskcore::kSequenceHeader, number) +
                               strlen("\r\n");
    for (const auto& [name, value] : settings.attributes) {
        if (!IsNumberingHeader(name)) bytes += line(name, value);
    }
    return bytes;
}

}  // namespace

std::unique_ptr<Bus> NatsBus::Connect(const veskcore::DaemonUrls& daemon)
{
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status != NATS_OK) {
        FailWith("cannot prepare the connection", status, daemon);
        return nullptr;
    }
    natsConnection* connection = nullptr;
    auto authentication = std::make_unique<veskcore::Authentication>();
    bool ok = configure(options, daemon, *authentication);
    if (ok) {
        status = veskcore::ConnectNats(&connection, options, *authentication);
        if (status != NATS_OK) ok = FailWith("cannot connect to " + daemon.shown, status, daemon);
    }
    natsOptions_Destroy(options);
    if (!ok) return nullptr;
    return std::unique_ptr<Bus>(new NatsBus(daemon, std::move(authentication), connection));
}

NatsBus::NatsBus(const veskcore::DaemonUrls& daemon, std::unique_ptr<veskcore::Authentication> authentication,
                 natsConnection* connection)
    : m_daemon(daemon), m_authentication(std::move(authentication)), m_connection(connection)
{
}

NatsBus::~NatsBus()
{
    natsConnection_Close(m_connection);
    if (m_presence) m_presence->DestroySubscriptions();
    natsConnection_Destroy(m_connection);
    // A probe's callback may still run on a library thread, and it uses the presence.
    nats_CloseAndWait(kFinalFlushTimeoutMs);
}

// The daemon's limit counts the headers with the payload (the client library checks the payload
// alone, and the daemon would close the connection at the first event over the limit). The
// largest event is the one with the longest id: that of the last number, on the channel with
// the longest prefix. The last number is the count; for a run without end the largest that the
// count of events holds, LLONG_MAX; for --count=0, which publishes none, 1.
bool NatsBus::CheckEventSize(const Settings& settings)
{
    const long long limit = natsConnection_GetMaxPayload(m_connection);
    const std::string lastNumber = std::to_string(settings.count < 0 ? LLONG_MAX : std::max(settings.count, 1LL));
    unsigned long long headers = 0;
    for (const std::string& channel : settings.channels)
        headers = std::max(headers, headerBytes(settings, IdPrefix(settings, channel) + lastNumber, m_publisher, lastNumber));
    const unsigned long long payload = EventPayload(settings).size();
    if (payload + headers <= static_cast<unsigned long long>(limit)) return true;
    const std::string what = settings.size >= 0 ? "--size=" + std::to_string(settings.size) : "an event";
    kovSetLastError("%s with its headers (%llu bytes) is more than the daemon accepts in one message (%lld bytes)",
                    what.c_str(), payload + headers, limit);
    return false;
}

std::unique_ptr<ChannelEvents> NatsBus::Events(const Settings& settings, const std::string& channel)
{
    const std::string payload = EventPayload(settings);
    natsMsg* message = nullptr;
    natsStatus status =
        natsMsg_Create(&message, channel.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
    for (const auto& [name, value] : settings.attributes) {
        if (status == NATS_OK && !IsNumberingHeader(name)) status = natsMsgHeader_Add(message, name.c_str(), value.c_str());
    }
    if (status == NATS_OK) status = natsMsgHeader_Set(message, veskcore::kPublisherHeader, m_publisher.c_str());
    if (status != NATS_OK) {
        natsMsg_Destroy(message);
        FailWith("cannot make the events of " + veskcore::EscapeBusText(channel), status, m_daemon);
        return nullptr;
    }
    return std::make_unique<NatsChannelEvents>(m_connection, m_daemon, IdPrefix(settings, channel), message);
}

PublisherPresence& NatsBus::Presence(const std::string& id, const std::vector<std::string>& channels)
{
    m_publisher = id;
    m_presence = std::make_unique<NatsPresence>(m_connection, id, channels);
    return *m_presence;
}

bool NatsBus::Flush()
{
    const natsStatus status = natsConnection_FlushTimeout(m_connection, kFinalFlushTimeoutMs);
    return status == NATS_OK || FailWith("cannot flush the events to the daemon", status, m_daemon);
}

bool FailWith(const std::string& what, natsStatus status, const veskcore::DaemonUrls& daemon)
{
    kovSetLastError("%s", (what + ": " + veskcore::NatsLibraryReason(status, daemon.secrets)).c_str());
    return false;
}
