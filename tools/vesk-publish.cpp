// vesk-publish: publishes VESK events on channels and keeps the publisher's presence while it
// runs. Written on each bus's client library directly (tools/publish/<bus>/), so that it checks
// the bus client from outside.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "system/kov.h"
#include "tools/publish/Announcer.h"
#include "tools/publish/Bus.h"
#include "tools/publish/Settings.h"
#include "tools/publish/StopRequest.h"
#include "veskbase/Escape.h"

namespace {

const char kProgram[] = "vesk-publish";
const char kTitle[] = "VESK Event Publisher";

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

// Publishes the events until the count is reached or a stop is requested; false, with the last
// error set, when publishing fails.
bool publishEvents(Bus& bus, const Settings& settings, StopRequest& stop, unsigned long long* published)
{
    std::vector<std::unique_ptr<ChannelEvents>> channels;
    for (const std::string& channel : settings.channels) {
        channels.push_back(bus.Events(settings, channel));
        if (!channels.back()) return false;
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
            if (!channels[i]->Publish(number)) {
                const std::string reason = kovGetLastError();
                kovSetLastError("cannot publish event %s on %s: %s", veskcore::EscapeBusText(channels[i]->LastId()).c_str(),
                                veskcore::EscapeBusText(settings.channels[i]).c_str(), reason.c_str());
                return false;
            }
            ++*published;
        }
    }
    return true;
}

// Unique among the publishers of a daemon: host, process and a random part for a reused pid.
// The pid has 7 digits (Linux's largest is 4194304), so that every event of a host's publishers
// carries an id of one length, and the size check holds for any run alike.
std::string publisherId()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "host");
    char id[320];
    snprintf(id, sizeof id, "%s-%07d-%08x", host, static_cast<int>(getpid()), std::random_device()());
    return id;
}

bool run(const Settings& settings, const veskcore::DaemonUrls& daemon, StopRequest& stop)
{
    std::unique_ptr<Bus> bus = ConnectBus(daemon, stop);
    if (!bus) return false;
    unsigned long long published = 0;
    PublisherPresence& presence = bus->Presence(publisherId(), settings.channels);
    bool ok = bus->CheckEventSize(settings) && presence.Start();
    if (ok) {
        Announcer announcer(&presence);
        ok = publishEvents(*bus, settings, stop, &published);
    }
    presence.Close();
    // What went out is flushed in any case; a failure before it is the one to report.
    if (ok) {
        ok = bus->Flush();
    } else {
        const std::string failure = kovGetLastError();
        bus->Flush();
        kovSetLastError("%s", failure.c_str());
    }

    const unsigned long long dropped = bus->Dropped();
    bus.reset();
    if (dropped != 0)
        fixed_fprintf(stderr, "%s: %llu event%s dropped: the daemon was out of reach when %s published\n", kProgram,
                      dropped, dropped == 1 ? " was" : "s were", dropped == 1 ? "it was" : "they were");
    if (ok && !settings.quiet) {
        size_t count = settings.channels.size();
        published -= dropped;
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
    // The bus decides which channel names are valid; a malformed VESK_DAEMON is reported after
    // the command line, which it does not concern.
    veskcore::DaemonUrls daemon;
    std::string daemonFault;
    const bool daemonRead = veskcore::ReadDaemonUrls(daemon, daemonFault);
    Settings settings;
    if (!ParseCommandLine(args, daemonRead ? daemon.bus : veskcore::Bus::Nats, &settings)) {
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

    if (!daemonRead) kovSetLastError("%s", daemonFault.c_str());
    bool ok = daemonRead && run(settings, daemon, stop);
    if (!ok) reportError();
    kovSetSignalHandler(nullptr);
    kovCleanup();
    return ok ? 0 : 1;
}
