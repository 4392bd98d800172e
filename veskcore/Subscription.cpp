#include "veskcore/Subscription.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "system/Debug.h"
#include "system/Output.h"
#include "veskcore/Budget.h"
#include "veskcore/Connector.h"
#include "veskbase/Escape.h"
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
    : m_channel(std::move(channel)), m_serial(connector.NextSerial()), m_sinks(std::make_shared<const Registrations>())
{
    m_connector.Attach(&connector);
    x_SetInterface("IKOVInterface", static_cast<IVESKSubscription*>(this), nullptr);
    x_SetInterface("IVESKSubscription", static_cast<IVESKSubscription*>(this), nullptr);
}

void Subscription::Started(std::unique_ptr<TransportSubscription> subscription, std::string publisherStatesRefusal)
{
    m_transport = std::move(subscription);
    Connector* const connector = m_connector.operator->();
    // The connector drops what was announced before this post: it does not know the
    // subscription yet, so none of that is waiting any more. What the transport said of the
    // daemon's hold on it goes with the registration, and what it says from now on is posted
    // behind it.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_announcementsWaiting = 0;
    m_started = true;
    connector->Control().Post([connector, serial = m_serial, self = this, refusal = std::move(publisherStatesRefusal),
                               held = m_heldAtStart, heldRefusal = std::move(m_refusalAtStart)] {
        connector->Register(serial, *self);
        if (!held) self->HeldChanged(false, heldRefusal);
        if (!refusal.empty()) self->PublisherStatesRefused(refusal);
    });
}

Subscription::~Subscription()
{
    if (m_transport) {
        // Once out of the registry (if it ever was in it), no task of the control sequence
        // reaches this object.
        m_connector->Control().Run([this] { m_connector->Unregister(m_serial); });
        m_transport->End();
        reportLosses(m_losses.Remaining(m_transport->Dropped()));
        reportPublisherStatesRefusal(m_publisherStatesRefusal);
    }
    // The members release the sinks, and last of all the connector.
}

void Subscription::OnFinalRelease()
{
    if (!Registration::InCall()) {
        delete this;
        return;
    }
    m_connector->Control().Post([this] { delete this; });
}

uint32 Subscription::AddSink(uint32 cookie, IVESKEventSink* sink)
{
    kovDebugSeq trace(TraceCode(), "Subscription::AddSink");
    if (sink == nullptr) {
        kovSetLastError("cannot add a sink to '%s': no sink given", EscapeBusText(m_channel).c_str());
        return 0;
    }
    const uint32 handle = nextHandle();
    auto registration = std::make_shared<Registration>(handle, cookie, sink);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto sinks = std::make_shared<Registrations>(*m_sinks);
        sinks->push_back(registration);
        m_sinks = std::move(sinks);
    }
    // The sink hears its first states on the control sequence, after every state change posted
    // before it and before every one posted after.
    Connector* const connector = m_connector.operator->();
    const Clock::time_point now = Clock::now();
    connector->Control().Post([connector, serial = m_serial, registration, now] {
        connector->SinkAdded(serial, registration, now);
    });
    return handle;
}

bool Subscription::RemoveSink(uint32 handle)
{
    kovDebugSeq trace(TraceCode(), "Subscription::RemoveSink");
    std::shared_ptr<Registration> registration;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = std::find_if(m_sinks->begin(), m_sinks->end(),
                                     [handle](const auto& each) { return each->Handle() == handle; });
        if (it != m_sinks->end()) {
            if ((*it)->IsCallingHere()) {
                kovSetLastError("cannot remove the sink of '%s' under the handle %u from its own callback: "
                                "its removal waits for its callbacks to return",
                                EscapeBusText(m_channel).c_str(), handle);
                return false;
            }
            registration = *it;
            auto sinks = std::make_shared<Registrations>(*m_sinks);
            sinks->erase(sinks->begin() + (it - m_sinks->begin()));
            m_sinks = std::move(sinks);
        }
    }
    if (!registration) {
        kovSetLastError("no sink of '%s' is registered under the handle %u", EscapeBusText(m_channel).c_str(), handle);
        return false;
    }
    registration->Revoke();  // outside the lock: a call in progress may be adding a sink
    Connector* const connector = m_connector.operator->();
    connector->Control().Post([connector, serial = m_serial, handle] { connector->SinkRemoved(serial, handle); });
    return true;
}

std::shared_ptr<const Subscription::Registrations> Subscription::currentSinks()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_sinks;
}

void Subscription::Deliver(Event* event)
{
    const std::shared_ptr<const Registrations> sinks = currentSinks();
    const std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    tellLosses(*sinks);
    tellNumberingGap(*sinks, *event);
    for (const auto& registration : *sinks)
        registration->Call([event](IVESKEventSink& sink, uint32 cookie) { sink.veskEvent(cookie, event); });
}

void Subscription::Lost(uint64_t count)
{
    m_losses.Add(count);
    Missing(count);
}

void Subscription::Missing(uint64_t count)
{
    m_untold.fetch_add(count, std::memory_order_relaxed);
    // A flood that is lost whole brings no event to tell it before: a loss that goes on is told
    // here once a period, when the presence clock found the delivery busy.
    if (!m_lossDue.load(std::memory_order_relaxed)) return;
    const std::shared_ptr<const Registrations> sinks = currentSinks();
    const std::lock_guard<std::mutex> delivery(m_deliveryMutex);
    tellLosses(*sinks);
}

void Subscription::tellLosses(const Registrations& sinks)
{
    const uint64_t count = m_untold.exchange(0, std::memory_order_relaxed);
    if (count == 0) return;
    m_lossDue.store(false, std::memory_order_relaxed);
    m_lastLossTold = Clock::now();
    m_toldUnmatched += count;
    for (const auto& registration : sinks) registration->CallLoss(count);
}

void Subscription::tellNumberingGap(const Registrations& sinks, const Event& event)
{
    const std::string_view sequence = event.RawAttribute(kSequenceHeader);
    if (sequence.empty()) return;
    uint64_t gap = m_numbering.Take(event.RawAttribute(kPublisherHeader), event.RawChannel(), sequence);
    if (gap == 0) return;
    // Events that the budget or the library dropped leave a gap too, and were told already.
    const uint64_t matched = std::min(gap, m_toldUnmatched);
    m_toldUnmatched -= matched;
    gap -= matched;
    if (gap == 0) return;
    for (const auto& registration : sinks) registration->CallLoss(gap);
}

void Subscription::tellLossesAtTick(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    const uint64_t untold = m_untold.load(std::memory_order_relaxed);
    const bool goesOn = untold != m_untoldAtLastTick;
    m_untoldAtLastTick = untold;
    if (untold == 0) return;
    std::unique_lock<std::mutex> delivery(m_deliveryMutex, std::try_to_lock);
    if (!delivery.owns_lock()) {
        m_lossDue.store(true, std::memory_order_relaxed);
        return;
    }
    if (goesOn && now - m_lastLossTold < kLossReportPeriod) return;
    tellLosses(*currentSinks());
    m_untoldAtLastTick = 0;
}

void Subscription::Announced(std::string_view channel, std::string_view publisher, std::string_view state)
{
    const Clock::time_point now = Clock::now();
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A publisher that is present already only has its time moved on, which no sink hears: that
    // needs no trip through the control sequence, unless announcements are waiting there, which
    // must be taken in the order they came.
    if (m_announcementsWaiting == 0 && state == "up" && m_publishers.Refresh(channel, publisher, now)) return;
    ++m_announcementsWaiting;
    Connector* const connector = m_connector.operator->();
    connector->Control().Post([connector, serial = m_serial, channel = std::string(channel),
                               publisher = std::string(publisher), state = std::string(state), now] {
        connector->Announcement(serial, channel, publisher, state, now);
    });
}

void Subscription::Held(bool held, std::string refusal)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) {
        m_heldAtStart = held;
        m_refusalAtStart = std::move(refusal);
        return;
    }
    Connector* const connector = m_connector.operator->();
    connector->Control().Post([connector, serial = m_serial, held, refusal = std::move(refusal)] {
        connector->SubscriptionHeld(serial, held, refusal);
    });
}

void Subscription::SinkAdded(const std::shared_ptr<Registration>& registration, bool connected, Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    registration->firstStateDeadline = now + kFirstAnnouncementWait;
    m_controlled.push_back(registration);
    if (!m_lossWaiting) m_connectionUp = connected;  // else it hears the loss with the others
    if (!watched())
        registration->Call([](IVESKEventSink& sink, uint32 cookie) { sink.veskConnectionState(cookie, false); });
    reportPublisherState(now);  // at once when publishers are already known
}

void Subscription::SinkRemoved(uint32 handle)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    std::erase_if(m_controlled, [handle](const auto& registration) { return registration->Handle() == handle; });
}

void Subscription::ReportConnectionState(bool connected)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    if (m_lossWaiting) {
        m_upAfterLoss = connected;
        return;
    }
    if (!connected && m_connectionUp && !caughtUp()) {
        m_lossWaiting = true;
        m_upAfterLoss = false;
        return;
    }
    const bool wasWatched = watched();
    m_connectionUp = connected;
    reportConnectionState(wasWatched);
}

void Subscription::CaughtUp()
{
    Connector* const connector = m_connector.operator->();
    connector->Control().Post([connector, serial = m_serial] { connector->CaughtUpWithLoss(serial); });
}

void Subscription::CaughtUpWithLoss()
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    if (!m_lossWaiting || !caughtUp()) return;
    m_lossWaiting = false;
    ReportConnectionState(false);
    if (m_upAfterLoss) ReportConnectionState(true);
}

bool Subscription::caughtUp()
{
    // A delivery in progress may be handing on the last event from before the loss.
    std::unique_lock<std::mutex> delivery(m_deliveryMutex, std::try_to_lock);
    return delivery.owns_lock() && (!m_transport || m_transport->CaughtUp());
}

void Subscription::HeldChanged(bool held, const std::string& refusal)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    const bool wasWatched = watched();
    if (held && !m_refusal.empty()) {
        // A refusal that did not last until the next tick is told all the same: what was
        // published meanwhile was not watched.
        reportRefusal();
        fprintf(stderr, "%s: the daemon took the subscription to '%s' again\n", program_invocation_short_name,
                EscapeBusText(m_channel).c_str());
        m_refusal.clear();
    } else if (!held && !refusal.empty() && refusal != m_refusal) {
        m_refusal = refusal;
        m_refusalTold = false;  // on the presence clock: the program may be in the middle of a line
    }
    m_held = held;
    reportConnectionState(wasWatched);
}

void Subscription::reportConnectionState(bool wasWatched)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    const bool connected = watched();
    if (connected == wasWatched) return;  // the sinks hear changes only
    for (const auto& registration : m_controlled)
        registration->Call([connected](IVESKEventSink& sink, uint32 cookie) { sink.veskConnectionState(cookie, connected); });
}

void Subscription::Tick(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    // Between announcements only an expiry or a first state's deadline changes what a sink hears.
    bool expired = false;
    bool mayExpire = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        mayExpire = m_publishers.MayExpire(now);
    }
    // Outside the lock: the transport takes a lock of its library's.
    if (!mayExpire) {
        m_silenceProbe = 0;
    } else if (!m_transport->AnnouncementsWaiting() && silenceConfirmed(now)) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        expired = m_publishers.Expire(now);
    }
    if (expired || m_firstStatesDue) reportPublisherState(now);
    if (m_lossWaiting) CaughtUpWithLoss();
    reportLosses(m_losses.DueAtTick(m_transport->Dropped(), now));
    tellLossesAtTick(now);
    // On the presence clock, not at once: the program is most likely in the middle of a line
    // about this very subscription.
    if (!m_publisherStatesRefusal.empty()) {
        reportPublisherStatesRefusal(m_publisherStatesRefusal);
        m_publisherStatesRefusal.clear();
    }
    reportRefusal();
}

void Subscription::reportRefusal()
{
    if (m_refusalTold) return;
    m_refusalTold = true;
    fprintf(stderr, "%s: the daemon refused the subscription to '%s': %s; asked again at every reconnection and every %lld s\n",
            program_invocation_short_name, EscapeBusText(m_channel).c_str(), m_refusal.c_str(),
            static_cast<long long>(kAskAgainPeriod.count()));
}

void Subscription::RenewPublishers(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_publishers.Renew(now);
}

bool Subscription::silenceConfirmed(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    if (m_silenceProbe == 0) {
        m_silenceProbe = m_connector->RequestProbe(now);
        m_silenceProbeSent = now;
        m_silenceAnswered = Clock::time_point();
        return false;
    }
    if (m_connector->ProbeAnsweredSince(m_silenceProbe)) {
        // The publishers answer a probe before they announce themselves: their announcements
        // are taken on the delivery thread, maybe after the answer is seen here.
        if (m_silenceAnswered == Clock::time_point()) m_silenceAnswered = now;
        if (now - m_silenceAnswered < kAnnouncementAfterAnswer) return false;
    } else if (now - m_silenceProbeSent < kProbeAnswerWait) {
        return false;
    }
    m_silenceProbe = 0;
    return true;
}

void Subscription::NoPublisherAnywhere(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_publishers.Clear();
    }
    for (const auto& registration : m_controlled) registration->firstStateDeadline = now;
    reportPublisherState(now);
}

void Subscription::Announcement(const std::string& channel, const std::string& publisher, const std::string& state,
                                Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_announcementsWaiting;
        m_publishers.Announce(channel, publisher, state, now);
    }
    reportPublisherState(now);
}

void Subscription::PublisherStatesRefused(std::string reason)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    m_publisherStatesKnown = false;
    m_publisherStatesRefusal = std::move(reason);
}

void Subscription::reportPublisherState(Clock::time_point now)
{
    VESK_ASSERT_ON_SEQUENCE(m_connector->Control());
    if (!m_publisherStatesKnown) return;  // never tell a state that was never read
    bool connected = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        connected = !m_publishers.IsEmpty();
    }
    const Registration::Reported state = connected ? Registration::Reported::Connected : Registration::Reported::NotConnected;
    m_firstStatesDue = false;
    // A sink that adds or removes a sink from its call only posts: m_controlled stays as it is.
    for (const auto& registration : m_controlled) {
        if (registration->publisherState == state) continue;
        // A new sink waits a while for the publishers to answer its probe.
        if (registration->publisherState == Registration::Reported::Nothing && !connected &&
            now < registration->firstStateDeadline) {
            m_firstStatesDue = true;
            continue;
        }
        registration->publisherState = state;
        registration->Call([connected](IVESKEventSink& sink, uint32 cookie) { sink.veskPublisherState(cookie, connected); });
    }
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

}  // namespace veskcore
