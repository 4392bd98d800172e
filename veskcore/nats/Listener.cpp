#include "veskcore/nats/Listener.h"

#include <algorithm>
#include <bit>
#include <set>
#include <vector>

#include "veskcore/Budget.h"
#include "veskcore/nats/NatsTransport.h"

namespace veskcore {

namespace {

// Beyond its part, a queue of events keeps room for one message of the largest size that the
// daemon passes by default (1 MiB, headers included), with its subject, and for a few small ones.
constexpr int64_t kLeastQueueBytes = (int64_t{1} << 20) + (int64_t{64} << 10);
constexpr int64_t kLeastQueueMessages = 64;

// A queue of the convention's small messages (announcements, replies): a few thousand of them
// may wait behind a flood of events on the one delivery thread.
constexpr int kConventionQueueMessages = 16384;
constexpr int kConventionQueueBytes = 4 << 20;

// The part of the budget that the library's queues of events share, for the whole process.
class QueueShare {
public:
    static QueueShare& Process()
    {
        static QueueShare share;
        return share;
    }

    static int64_t TotalMessages() { return Budget::Events().LibraryMessageLimit(); }
    static int64_t TotalBytes() { return Budget::Events().LibraryByteLimit(); }

    // One queue's even part: half of the share, spread among a power of two of them at least as
    // large as their number.
    int64_t PartMessages() const { return TotalMessages() / static_cast<int64_t>(2 * spread()); }
    int64_t PartBytes() const { return TotalBytes() / static_cast<int64_t>(2 * spread()); }

    // Enters `listener`; when the spread grows, every member's limits are set anew.
    void Join(Listener& listener)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_members.insert(&listener);
        const uint64_t spread = std::bit_ceil(m_members.size());
        if (spread <= this->spread()) return;
        m_spread.store(spread, std::memory_order_relaxed);
        for (Listener* member : m_members)
            if (member != &listener) member->Spread();
    }

    // The spread stays: the members left have their even part, and what the others gave up is
    // there to be lent.
    void Leave(Listener& listener)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_members.erase(&listener);
    }

    // Lends up to `wanted` of the other half of the share; what it lent.
    static int64_t Lend(std::atomic<int64_t>& lent, int64_t total, int64_t wanted)
    {
        int64_t now = lent.load(std::memory_order_relaxed);
        int64_t given = 0;
        do given = std::clamp<int64_t>(total / 2 - now, 0, wanted);
        while (given > 0 && !lent.compare_exchange_weak(now, now + given, std::memory_order_relaxed));
        return given;
    }

    std::atomic<int64_t> lentMessages{0};
    std::atomic<int64_t> lentBytes{0};

private:
    uint64_t spread() const { return m_spread.load(std::memory_order_relaxed); }

    std::mutex m_mutex;
    std::set<Listener*> m_members;  // guarded by m_mutex
    std::atomic<uint64_t> m_spread{1};
};

int asLimit(int64_t value)
{
    return static_cast<int>(std::clamp<int64_t>(value, 1, INT32_MAX));
}

}  // namespace

Listener::~Listener()
{
    Stop();
}

natsStatus Listener::Start(NatsTransport& transport, const char* subject, natsMsgHandler handler, void* closure,
                           Carries carries)
{
    m_carries = carries;
    if (carries == Carries::Events) QueueShare::Process().Join(*this);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inShare = carries == Carries::Events;
    m_transport = &transport;
    m_subject = subject;
    m_handler = handler;
    m_closure = closure;
    return subscribe();
}

natsStatus Listener::Restart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_transport == nullptr || m_unsubscribed) return NATS_OK;
    if (m_subscription != nullptr) {
        // Its connection is closed: it delivers what it still holds and completes.
        m_droppedBefore += m_droppedHere;
        m_droppedHere = 0;
        m_transport->Bury(m_subscription);
        m_subscription = nullptr;
    }
    return subscribe();
}

natsStatus Listener::Resubscribe()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_transport == nullptr || m_unsubscribed) return NATS_OK;
    if (m_subscription != nullptr) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(m_subscription, &dropped) == NATS_OK) m_droppedHere = static_cast<uint64_t>(dropped);
        m_droppedBefore += m_droppedHere;
        m_droppedHere = 0;
        // The server holds nothing under its id any more: the library only forgets it, and
        // it completes once it has delivered what it still holds.
        natsSubscription_Unsubscribe(m_subscription);
        m_transport->Bury(m_subscription);
        m_subscription = nullptr;
    }
    return subscribe();
}

int64_t Listener::Id()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscription != nullptr ? natsSubscription_GetID(m_subscription) : 0;
}

natsStatus Listener::subscribe()
{
    natsSubscription* subscription = nullptr;
    natsStatus status = natsConnection_Subscribe(&subscription, m_transport->Connection(), m_subject.c_str(), m_handler,
                                                 m_closure);
    if (status != NATS_OK) return status;
    status = natsSubscription_SetOnCompleteCB(subscription, &Listener::onComplete, this);
    if (status != NATS_OK) {
        // Only a subscription that the library has already closed, with its connection, refuses
        // the callback; it delivers nothing more, and there is no completion to wait for.
        m_transport->Bury(subscription);
        return status;
    }
    ++m_made;
    m_subscription = subscription;
    return setLimits(subscription);
}

natsStatus Listener::setLimits(natsSubscription* subscription)
{
    if (m_carries == Carries::Convention)
        return natsSubscription_SetPendingLimits(subscription, kConventionQueueMessages, kConventionQueueBytes);
    const QueueShare& share = QueueShare::Process();
    const int64_t messages = share.PartMessages() + m_lentMessages.load(std::memory_order_relaxed);
    const int64_t bytes = share.PartBytes() + m_lentBytes.load(std::memory_order_relaxed);
    return natsSubscription_SetPendingLimits(subscription, asLimit(std::max(messages, kLeastQueueMessages)),
                                             asLimit(std::max(bytes, kLeastQueueBytes)));
}

void Listener::Spread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_subscription != nullptr && !m_unsubscribed) setLimits(m_subscription);
}

void Listener::Fit(natsSubscription* subscription, int pendingMessages, int pendingBytes)
{
    if (m_carries != Carries::Events) return;
    QueueShare& share = QueueShare::Process();
    const int64_t limitMessages = share.PartMessages() + m_lentMessages.load(std::memory_order_relaxed);
    const int64_t limitBytes = share.PartBytes() + m_lentBytes.load(std::memory_order_relaxed);
    if (2 * int64_t{pendingMessages} > limitMessages || 2 * int64_t{pendingBytes} > limitBytes) {
        // Half full: twice the room, as far as the share has it to lend.
        const int64_t messages = QueueShare::Lend(share.lentMessages, QueueShare::TotalMessages(), limitMessages);
        const int64_t bytes = QueueShare::Lend(share.lentBytes, QueueShare::TotalBytes(), limitBytes);
        if (messages == 0 && bytes == 0) return;
        m_lentMessages.fetch_add(messages, std::memory_order_relaxed);
        m_lentBytes.fetch_add(bytes, std::memory_order_relaxed);
    } else if (8 * int64_t{pendingMessages} < limitMessages && 8 * int64_t{pendingBytes} < limitBytes &&
               (m_lentMessages.load(std::memory_order_relaxed) != 0 || m_lentBytes.load(std::memory_order_relaxed) != 0)) {
        share.lentMessages.fetch_sub(m_lentMessages.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
        share.lentBytes.fetch_sub(m_lentBytes.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    } else {
        return;
    }
    natsSubscription_SetPendingLimits(subscription, asLimit(std::max(share.PartMessages() + m_lentMessages.load(), kLeastQueueMessages)),
                                      asLimit(std::max(share.PartBytes() + m_lentBytes.load(), kLeastQueueBytes)));
}

void Listener::Unsubscribe()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_subscription == nullptr || m_unsubscribed) return;
    // The last count of drops: nothing more is dropped once unsubscribed, and the library
    // tells it no more after that.
    int64_t dropped = 0;
    if (natsSubscription_GetDropped(m_subscription, &dropped) == NATS_OK) m_droppedHere = static_cast<uint64_t>(dropped);
    // Unsubscribing a subscription that the library has already closed (its connection closed)
    // fails, but the completion callback has then been made or is on its way.
    natsSubscription_Unsubscribe(m_subscription);
    m_unsubscribed = true;
}

void Listener::Stop()
{
    Unsubscribe();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_completed.wait(lock, [this] { return m_complete == m_made; });
    if (m_subscription != nullptr) m_transport->Bury(m_subscription);
    m_subscription = nullptr;
    const bool inShare = m_inShare;
    m_inShare = false;
    lock.unlock();
    if (!inShare) return;
    // No callback runs any more: nothing else touches what it was lent.
    QueueShare& share = QueueShare::Process();
    share.lentMessages.fetch_sub(m_lentMessages.exchange(0), std::memory_order_relaxed);
    share.lentBytes.fetch_sub(m_lentBytes.exchange(0), std::memory_order_relaxed);
    share.Leave(*this);
}

uint64_t Listener::Dropped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t dropped = 0;
    if (m_subscription != nullptr && natsSubscription_GetDropped(m_subscription, &dropped) == NATS_OK)
        m_droppedHere = static_cast<uint64_t>(dropped);
    return m_droppedBefore + m_droppedHere;
}

uint64_t Listener::Pending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int messages = 0;
    int bytes = 0;
    if (m_subscription == nullptr || natsSubscription_GetPending(m_subscription, &messages, &bytes) != NATS_OK) return 0;
    return static_cast<uint64_t>(std::max(messages, 0));
}

void Listener::onComplete(void* closure)
{
    Listener* self = static_cast<Listener*>(closure);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    ++self->m_complete;
    self->m_completed.notify_all();
}

}  // namespace veskcore
