#include "veskcore/nats/NatsSubscription.h"

#include <algorithm>

#include "veskcore/Budget.h"
#include "veskcore/nats/NatsEvent.h"
#include "veskcore/nats/NatsTransport.h"

namespace veskcore {

namespace {

// How often, in events, the delivery looks at what the library's queue of a subscription holds.
constexpr uint64_t kFitEvery = 64;

}  // namespace

NatsSubscription::NatsSubscription(NatsTransport& transport, std::string channel, ChannelFeed& feed)
    : m_transport(transport),
      m_channel(std::move(channel)),
      m_feed(feed),
      m_hidesConventionTraffic(!m_channel.starts_with(kConventionPrefix))
{
    m_transport.Enter(*this);
}

NatsSubscription::~NatsSubscription()
{
    End();
}

natsStatus NatsSubscription::StartPublisherStates()
{
    m_publisherStates = std::make_unique<Listener>();
    const std::string publisherStates = std::string(kPublisherStatePrefix) + m_channel;
    return m_publisherStates->Start(m_transport, publisherStates.c_str(), &NatsSubscription::onPublisherState, this,
                                   Listener::Carries::Convention);
}

void NatsSubscription::SharePublisherStates(PresenceRouter& router)
{
    router.Add(m_channel, m_feed);
    m_presenceRouter = &router;
}

natsStatus NatsSubscription::StartEvents()
{
    return m_events.Start(m_transport, m_channel.c_str(), &NatsSubscription::onEvent, this);
}

void NatsSubscription::GiveUpPublisherStates()
{
    m_publisherStates->Unsubscribe();
}

natsStatus NatsSubscription::Restore()
{
    const natsStatus status = m_events.Restart();
    return status != NATS_OK || !m_publisherStates ? status : m_publisherStates->Restart();
}

void NatsSubscription::End()
{
    m_transport.Leave(*this);  // no new connection restores it from here on
    if (m_presenceRouter != nullptr) m_presenceRouter->Remove(m_channel, m_feed);
    m_events.Unsubscribe();
    if (m_publisherStates) m_publisherStates->Unsubscribe();
    m_events.Stop();
    if (m_publisherStates) m_publisherStates->Stop();
    m_ended = true;
}

uint64_t NatsSubscription::Dropped()
{
    // The presence clock asks every subscription four times a second, and each answer takes a
    // lock of the library's and one of the listener's: ask only once the library has told of
    // drops anywhere, or for the final count.
    return m_ended || m_transport.HeardOfDrops() ? m_events.Dropped() : 0;
}

bool NatsSubscription::CaughtUp()
{
    return m_handedOn.load() >= m_handedOnAtLoss.load();
}

bool NatsSubscription::AnnouncementsWaiting()
{
    if (m_publisherStates) return m_publisherStates->Pending() != 0;
    return m_presenceRouter != nullptr && m_transport.SharedAnnouncementsWaiting();
}

void NatsSubscription::ConnectionLost()
{
    // Begun first: a message that the library takes from its queue in between is counted in
    // neither, and is at worst handed on just after the loss is told.
    const uint64_t begun = m_entered.load();
    m_handedOnAtLoss.store(begun + m_events.Pending());
}

void NatsSubscription::onEvent(natsConnection*, natsSubscription* subscription, natsMsg* message, void* closure)
{
    NatsSubscription* self = static_cast<NatsSubscription*>(closure);
    // Counted once handed on, so that the sinks hear of a lost connection after its last event.
    struct HandedOn {
        NatsSubscription* self;
        ~HandedOn()
        {
            if (self->m_handedOn.fetch_add(1) + 1 == self->m_handedOnAtLoss.load()) self->m_feed.CaughtUp();
        }
    } handedOn{self};
    self->m_entered.fetch_add(1);
    // A wildcard such as ">" also matches the presence convention's traffic and the replies to
    // the transport's own requests; both start with '_'.
    const std::string_view subject = natsMsg_GetSubject(message);
    if (subject[0] == '_' && ((self->m_hidesConventionTraffic && subject.starts_with(kConventionPrefix)) ||
                              self->m_transport.IsOwnReply(subject))) {
        natsMsg_Destroy(message);
        return;
    }
    int pendingMessages = 0;
    int pendingBytes = 0;
    // Now and then the library's queue of the subscription is fitted to what it holds.
    const bool fitting = (self->m_eventCount % kFitEvery) == 0;
    if (fitting || Budget::Events().NeedsQueued()) natsSubscription_GetPending(subscription, &pendingMessages, &pendingBytes);
    if (fitting) self->m_events.Fit(subscription, pendingMessages, pendingBytes);
    const uint64_t queued = Budget::LibraryQueueCost(static_cast<uint64_t>(std::max(pendingMessages, 0)),
                                                     static_cast<uint64_t>(std::max(pendingBytes, 0)));
    ++self->m_eventCount;
    // A flood that does not fit is mostly lost here, before its headers are read: reading them
    // costs most of the work, and the library's collector thread, which frees every message,
    // would then fall behind with their tables and hold them in memory.
    const uint64_t leastSize = natsMsg_GetDataLength(message) + subject.size();
    // The event keeps a copy of what it needs, so the message goes back to the library at once
    // and a queued event holds no more than that.
    Event* event = Budget::Events().Fits(leastSize, queued) ? MakeNatsEvent(message, self->m_eventCount, queued) : nullptr;
    natsMsg_Destroy(message);
    // The library drops a message only while the subscription's queue is full, and this one
    // was first in it: what it dropped since the count was read at the last message came after
    // this one, and the sinks hear of it next, at the first place where it can be missing (how
    // far after cannot be known). Drops found at the first reading came after the messages
    // handed on before they began, maybe before this one: they are told before it.
    uint64_t dropped = 0;
    const bool readAtLast = self->m_droppedRead;
    self->m_droppedRead = self->m_transport.HeardOfDrops();
    if (self->m_droppedRead) {
        const uint64_t droppedSoFar = self->m_events.Dropped();
        dropped = droppedSoFar - std::min(droppedSoFar, self->m_droppedTold);
        self->m_droppedTold = std::max(droppedSoFar, self->m_droppedTold);
    }
    if (dropped != 0 && !readAtLast) {
        self->m_feed.Missing(dropped);
        dropped = 0;
    }
    if (event == nullptr) {
        self->m_feed.Lost(1);
    } else {
        self->m_feed.Deliver(event);
        event->Release();
    }
    if (dropped != 0) self->m_feed.Missing(dropped);
}

void NatsSubscription::onPublisherState(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    NatsSubscription* self = static_cast<NatsSubscription*>(closure);
    Announcement announcement;
    if (ReadAnnouncement(message, announcement))
        self->m_feed.Announced(announcement.channel, announcement.publisher, announcement.state);
    natsMsg_Destroy(message);
}

}  // namespace veskcore
