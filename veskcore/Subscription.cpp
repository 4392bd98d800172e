#include "veskcore/Subscription.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "system/Debug.h"
#include "system/Output.h"
#include "veskcore/Budget.h"
#include "veskcore/Connector.h"
#include "veskcore/Escape.h"
#include "veskcore/Event.h"
#include "veskcore/Trace.h"

namespace veskcore {

namespace {

// Handles are unique in the process, so that a handle given to the wrong subscription is
// recognised as unknown there. 0 is never one.
uint32 nextHandle()
{
    static std::atomic<uint32> last{0};
    uint32 handle;
    do handle = last.fetch_add(1, std::memory_order_relaxed) + 1;
    while (handle == 0);
    return handle;
}

}  // namespace

Subscription::Subscription(Connector& connector, std::string channel)
    : m_channel(std::move(channel)), m_hidesConventionTraffic(!m_channel.starts_with(kConventionPrefix))
{
    m_connector.Attach(&connector);
    m_serial = m_connector->Register(*this);  // from here on the connector calls in
    x_SetInterface("IKOVInterface", static_cast<IVESKSubscription*>(this), nullptr);
    x_SetInterface("IVESKSubscription", static_cast<IVESKSubscription*>(this), nullptr);
}

Subscription::~Subscription()
{
    m_connector->Unregister(m_serial);
    m_events.Unsubscribe();
    m_publisherStates.Unsubscribe();
    m_events.Stop();
    m_publisherStates.Stop();
    reportLosses(m_losses.Remaining(m_events.Dropped()));
    reportPublisherStatesRefusal(m_publisherStatesRefusal);  // nothing else runs by now
    // The members release the sinks, and last of all the connector.
}

natsStatus Subscription::Start()
{
    return m_events.Start(*m_connector.operator->(), m_channel.c_str(), &Subscription::onEvent, this);
}

natsStatus Subscription::StartPublisherStates()
{
    const std::string publisherStates = std::string(kPublisherStatePrefix) + m_channel;
    return m_publisherStates.Start(*m_connector.operator->(), publisherStates.c_str(), &Subscription::onPublisherState,
                                   this);
}

void Subscription::PublisherStatesRefused(std::string reason)
{
    // Not made again on a new connection, where the same user is refused the same.
    m_publisherStates.Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_publisherStatesKnown = false;
    m_publisherStatesRefusal = std::move(reason);
}

natsStatus Subscription::Restore()
{
    const natsStatus status = m_events.Restart();
    return status != NATS_OK ? status : m_publisherStates.Restart();
}

uint32 Subscription::AddSink(uint32 cookie, IVESKEventSink* sink)
{
    kovDebugSeq trace(TraceCode(), "Subscription::AddSink");
    if (sink == nullptr) {
        kovSetLastError("cannot add a sink to '%s': no sink given", EscapeBusText(m_channel).c_str());
        return 0;
    }
    const uint32 handle = nextHandle();
    const Clock::time_point now = Clock::now();
    m_connector->WithConnectionState([&](bool connected) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_registrations.push_back(Registration{handle, cookie, {}, Reported::Nothing, now + kFirstAnnouncementWait});
        m_registrations.back().sink.Attach(sink);
        if (!connected) sink->veskConnectionState(cookie, false);
        reportPublisherState(now);  // at once when publishers are already known
    });
    m_connector->RequestProbe(m_serial);
    return handle;
}

bool Subscription::RemoveSink(uint32 handle)
{
    kovDebugSeq trace(TraceCode(), "Subscription::RemoveSink");
    // The sink's reference goes outside the mutex: its last release may do anything.
    draSmartPointer<IVESKEventSink> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_registrations.begin(); it != m_registrations.end(); ++it) {
            if (it->handle == handle) {
                sink = it->sink;
                m_registrations.erase(it);
                break;
            }
        }
    }
    if (!sink) {
        kovSetLastError("no sink of '%s' is registered under the handle %u", EscapeBusText(m_channel).c_str(), handle);
        return false;
    }
    sink.Release();
    return true;
}

void Subscription::ReportConnectionState(bool connected)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Registration& registration : m_registrations)
        registration.sink->veskConnectionState(registration.cookie, connected);
}

void Subscription::Tick(Clock::time_point now)
{
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_publishers.Expire(now);
        reportPublisherState(now);
        refusal.swap(m_publisherStatesRefusal);
    }
    reportLosses(m_losses.DueAtTick(m_events.Dropped()));
    // On the presence clock, not at once: the program is most likely in the middle of a line
    // about this very subscription.
    reportPublisherStatesRefusal(refusal);
}

void Subscription::reportPublisherStatesRefusal(const std::string& refusal)
{
    if (refusal.empty()) return;
    fprintf(stderr, "%s: the publisher state of '%s' cannot be known: the daemon refused its subscription: %s\n",
            program_invocation_short_name, EscapeBusText(m_channel).c_str(), refusal.c_str());
}

void Subscription::reportLosses(uint64_t count)
{
    if (count == 0) return;
    const unsigned long long limit = Budget::Events().Limit();
    const unsigned long long mebibyte = 1 << 20;
    const std::string shownLimit =
        limit % mebibyte == 0 ? std::to_string(limit / mebibyte) + " MiB" : std::to_string(limit) + " bytes";
    fprintf(stderr, "%s: lost %llu events of '%s': more were waiting than VESK_MAX_BACKLOG (%s) lets the process hold\n",
            program_invocation_short_name, static_cast<unsigned long long>(count), EscapeBusText(m_channel).c_str(),
            shownLimit.c_str());
}

void Subscription::NoPublisherAnywhere(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_publishers.Clear();
    for (Registration& registration : m_registrations) registration.firstStateDeadline = now;
    reportPublisherState(now);
}

void Subscription::reportPublisherState(Clock::time_point now)
{
    if (!m_publisherStatesKnown) return;  // never tell a state that was never read
    const bool connected = !m_publishers.IsEmpty();
    const Reported state = connected ? Reported::Connected : Reported::NotConnected;
    for (Registration& registration : m_registrations) {
        if (registration.publisherState == state) continue;
        // A new sink waits a while for the publishers to answer its probe.
        if (registration.publisherState == Reported::Nothing && !connected && now < registration.firstStateDeadline)
            continue;
        registration.publisherState = state;
        registration.sink->veskPublisherState(registration.cookie, connected);
    }
}

void Subscription::onEvent(natsConnection*, natsSubscription* subscription, natsMsg* message, void* closure)
{
    Subscription* self = static_cast<Subscription*>(closure);
    // A wildcard such as ">" also matches the presence convention's traffic and the replies to
    // the connector's own requests; both start with '_'.
    const std::string_view subject = natsMsg_GetSubject(message);
    if (subject[0] == '_' && ((self->m_hidesConventionTraffic && subject.starts_with(kConventionPrefix)) ||
                              self->m_connector->IsOwnReply(subject))) {
        natsMsg_Destroy(message);
        return;
    }
    int pendingMessages = 0;
    int pendingBytes = 0;
    if (Budget::Events().NeedsQueued()) natsSubscription_GetPending(subscription, &pendingMessages, &pendingBytes);
    const uint64_t queued = Budget::LibraryQueueCost(static_cast<uint64_t>(std::max(pendingMessages, 0)),
                                                     static_cast<uint64_t>(std::max(pendingBytes, 0)));
    ++self->m_eventCount;
    // A flood that does not fit is mostly lost here, before its headers are read: reading them
    // costs most of the work, and the library's collector thread, which frees every message,
    // would then fall behind with their tables and hold them in memory.
    const uint64_t leastSize = natsMsg_GetDataLength(message) + subject.size();
    // The event keeps a copy of what it needs, so the message goes back to the library at once
    // and a queued event holds no more than that.
    Event* event = Budget::Events().Fits(leastSize, queued) ? Event::Create(message, self->m_eventCount, queued) : nullptr;
    natsMsg_Destroy(message);
    if (event == nullptr) {
        self->m_losses.Add();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        for (const Registration& registration : self->m_registrations)
            registration.sink->veskEvent(registration.cookie, event);
    }
    event->Release();
}

void Subscription::onPublisherState(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    Subscription* self = static_cast<Subscription*>(closure);
    const std::string_view subject = natsMsg_GetSubject(message);
    const char* publisher = nullptr;
    if (natsMsgHeader_Get(message, kPublisherHeader, &publisher) == NATS_OK && subject.size() > kPublisherStatePrefix.size()) {
        const char* data = natsMsg_GetData(message);
        const std::string_view state(data != nullptr ? data : "", natsMsg_GetDataLength(message));
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_publishers.Announce(subject.substr(kPublisherStatePrefix.size()), publisher, state, now);
        self->reportPublisherState(now);
    }
    natsMsg_Destroy(message);
}

}  // namespace veskcore
