// vesk-publish: publishes VESK events on channels and keeps the publisher's presence while it
// runs. Written on the NATS C client directly, so that it checks the bus client from outside.

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "system/kov.h"
#include "tools/publish/Daemon.h"
#include "tools/publish/Presence.h"
#include "tools/publish/Settings.h"
#include "tools/publish/StopRequest.h"
#include "veskcore/Convention.h"
#include "veskcore/Escape.h"

namespace {

const char kProgram[] = "vesk-publish";
const char kTitle[] = "VESK Event Publisher";
constexpr int64_t kFinalFlushTimeoutMs = 10000;

using Clock = std::chrono::steady_clock;

// Turns the process's termination signals into a stop request.
class StopOnSignal final : public IKOVSignalHandler {
public:
    explicit StopOnSignal(StopRequest* stop) : m_stop(stop) {}

    uint32 AddRef() override { return m_references.Increment(); }
    uint32 Release() override
    {
        uint32 left = 0;
        const bool released = m_references.TryDecrement(left);
        KOV_ASSERT(released && "one Release too many: the count is 0 already", "vesk-publish");
        if (released && left == 0) delete this;
        return left;
    }
    bool QueryInterface(const char* name, void** out) override
    {
        if (strcmp(name, "IKOVInterface") != 0 && strcmp(name, "IKOVSignalHandler") != 0) {
            *out = nullptr;
            return false;
        }
        AddRef();
        *out = static_cast<IKOVSignalHandler*>(this);
        return true;
    }

    // Runs on the runtime's signal thread.
    void Signal(kovSignal) override { m_stop->Raise(); }

private:
    ~StopOnSignal() = default;
    kovAtomic m_references{1};
    StopRequest* m_stop;
};

// One channel's events. Every event is the same message with its own Vesk-Event-Id: the client
// library hands each destroyed message to its collector thread, and a message made per event
// cut the rate to a quarter.
class EventPublisher {
public:
    EventPublisher(natsConnection* connection, std::string idPrefix)
        : m_connection(connection), m_idPrefix(std::move(idPrefix))
    {
    }
    ~EventPublisher() { natsMsg_Destroy(m_message); }
    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;

    natsStatus Create(const std::string& channel, const std::string& payload,
                      const std::vector<std::pair<std::string, std::string>>& attributes)
    {
        natsStatus status = natsMsg_Create(&m_message, channel.c_str(), nullptr, payload.data(),
                                           static_cast<int>(payload.size()));
        for (const auto& [name, value] : attributes) {
            if (status == NATS_OK) status = natsMsgHeader_Add(m_message, name.c_str(), value.c_str());
        }
        return status;
    }

    natsStatus Publish(long long number)
    {
        m_id.assign(m_idPrefix).append(std::to_string(number));
        natsStatus status = natsMsgHeader_Set(m_message, veskcore::kEventIdHeader, m_id.c_str());
        return status == NATS_OK ? natsConnection_PublishMsg(m_connection, m_message) : status;
    }

    const std::string& LastId() const { return m_id; }

private:
    natsConnection* m_connection;
    const std::string m_idPrefix;
    natsMsg* m_message = nullptr;
    std::string m_id;
};

const char kBarePayload[] = "event";

// The payload of every event: the text "event", cut or padded with dots to --size.
std::string eventPayload(const Settings& settings)
{
    std::string payload = kBarePayload;
    if (settings.size >= 0) payload.resize(static_cast<size_t>(settings.size), '.');
    return payload;
}

// What the ids of a channel's events start with.
std::string idPrefix(const Settings& settings, const std::string& channel)
{
    return settings.hasIdPrefix ? settings.idPrefix : channel + "-";
}

// The bytes of an event's headers as libnats 3.4.1 encodes them: "NATS/1.0\r\n", a line
// "Name: value\r\n" for each value, and an empty line. They are the attributes and the id,
// which takes the place of any attribute of the same name (EventPublisher sets it so).
unsigned long long headerBytes(const Settings& settings, const std::string& id)
{
    const auto line = [](const std::string& name, const std::string& value) {
        return name.size() + strlen(": ") + value.size() + strlen("\r\n");
    };
    unsigned long long bytes = strlen("NATS/1.0\r\n") + line(veskcore::kEventIdHeader, id) + strlen("\r\n");
    for (const auto& [name, value] : settings.attributes) {
        if (name != veskcore::kEventIdHeader) bytes += line(name, value);
    }
    return bytes;
}

// Publishes the events until the count is reached or a stop is requested; false, with the last
// error set, when publishing fails.
bool publishEvents(natsConnection* connection, const Settings& settings, const veskcore::DaemonUrls& daemon,
                   StopRequest& stop, unsigned long long* published)
{
    std::vector<std::unique_ptr<EventPublisher>> channels;
    for (const std::string& channel : settings.channels) {
        channels.push_back(std::make_unique<EventPublisher>(connection, idPrefix(settings, channel)));
        natsStatus status = channels.back()->Create(channel, eventPayload(settings), settings.attributes);
        if (status != NATS_OK)
            return FailWith("cannot make the events of " + veskcore::EscapeBusText(channel), status, daemon);
    }

    if (settings.count == 0) {
        stop.Wait();
        return true;
    }
    Clock::time_point start = Clock::now();
    for (long long number = 1; settings.count < 0 || number <= settings.count; ++number) {
        if (settings.rate > 0) {
            auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>((number - 1) / settings.rate));
            if (stop.WaitUntil(due)) break;
        } else if (stop.IsRaised()) {
            break;
        }
        for (size_t i = 0; i < channels.size(); ++i) {
            natsStatus status = channels[i]->Publish(number);
            if (status != NATS_OK) {
                return FailWith("cannot publish event " + veskcore::EscapeBusText(channels[i]->LastId()) + " on " +
                                    veskcore::EscapeBusText(settings.channels[i]),
                                status, daemon);
            }
            ++*published;
        }
    }
    return true;
}

// Checked before any event goes out, so that an event too large fails with its own reason. The
// daemon's limit counts the headers with the payload (the client library checks the payload
// alone, and the daemon would close the connection at the first event over the limit). The
// largest event is the one with the longest id: that of the last number, on the channel with
// the longest prefix. The last number is the count; for a run without end the largest that the
// count of events holds, LLONG_MAX; for --count=0, which publishes none, 1.
bool checkMessageLimit(natsConnection* connection, const Settings& settings)
{
    const long long limit = natsConnection_GetMaxPayload(connection);
    const std::string lastNumber = std::to_string(settings.count < 0 ? LLONG_MAX : std::max(settings.count, 1LL));
    unsigned long long headers = 0;
    for (const std::string& channel : settings.channels)
        headers = std::max(headers, headerBytes(settings, idPrefix(settings, channel) + lastNumber));
    const unsigned long long payload = settings.size >= 0 ? settings.size : strlen(kBarePayload);
    if (payload + headers <= static_cast<unsigned long long>(limit)) return true;
    const std::string what = settings.size >= 0 ? "--size=" + std::to_string(settings.size) : "an event";
    kovSetLastError("%s with its headers (%llu bytes) is more than the daemon accepts in one message (%lld bytes)",
                    what.c_str(), payload + headers, limit);
    return false;
}

// Unique among the publishers of a daemon: host, process and a random part for a reused pid.
std::string publisherId()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "host");
    char id[320];
    snprintf(id, sizeof id, "%s-%d-%08x", host, static_cast<int>(getpid()), std::random_device()());
    return id;
}

bool run(const Settings& settings, StopRequest& stop)
{
    veskcore::DaemonUrls daemon;
    if (!ReadDaemonUrls(daemon)) return false;
    natsConnection* connection = nullptr;
    if (!ConnectDaemon(daemon, &connection)) return false;

    Presence presence(connection, publisherId(), settings.channels);
    unsigned long long published = 0;
    bool ok = checkMessageLimit(connection, settings) && presence.Start();
    if (ok) {
        Announcer announcer(&presence);
        ok = publishEvents(connection, settings, daemon, stop, &published);
    }
    presence.Close();
    natsStatus status = natsConnection_FlushTimeout(connection, kFinalFlushTimeoutMs);
    if (ok && status != NATS_OK) ok = FailWith("cannot flush the events to the daemon", status, daemon);
    natsConnection_Close(connection);
    presence.DestroySubscriptions();
    natsConnection_Destroy(connection);
    // A probe's callback may still run on a library thread, and it uses `presence`.
    nats_CloseAndWait(kFinalFlushTimeoutMs);

    if (ok && !settings.quiet) {
        size_t count = settings.channels.size();
        fixed_fprintf(stderr, "published %llu event%s on %zu channel%s\n", published,
                      published == 1 ? "" : "s", count, count == 1 ? "" : "s");
    }
    return ok;
}

void reportError()
{
    fixed_fprintf(stderr, "%s: ", kProgram);
    fputerr(stderr, true);
}

}  // namespace

int main(int argc, char** argv)
{
    kovStringArray args;
    args.SetFromArgVec(argc, argv);
    if (!kovInitProcess(kProgram, args, 0)) {
        reportError();
        return 1;
    }
    Settings settings;
    if (!ParseCommandLine(args, &settings)) {
        reportError();
        fixed_fprintf(stderr, "%s", kSynopsis);
        kovCleanup();
        return 1;
    }
    if (settings.help) {
        fputmsg(stdout, kProgram, 1, VESK_VERSION, kTitle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr);
        fixed_fprintf(stdout, "%s%s", kSynopsis, kOptions);
        kovCleanup();
        return 0;
    }

    StopRequest stop;
    StopOnSignal* handler = new StopOnSignal(&stop);
    kovSetSignalHandler(handler);  // takes a reference of its own
    handler->Release();

    bool ok = run(settings, stop);
    if (!ok) reportError();
    kovSetSignalHandler(nullptr);
    kovCleanup();
    return ok ? 0 : 1;
}
