#include "veskcore/nats/Listener.h"

#include "veskcore/Budget.h"
#include "veskcore/nats/NatsTransport.h"

namespace veskcore {

Listener::~Listener()
{
    Stop();
}

natsStatus Listener::Start(NatsTransport& transport, const char* subject, natsMsgHandler handler, void* closure)
{
    std::lock_guard<std::mutex> lock(m_mutex);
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
    const Budget& budget = Budget::Events();
    return natsSubscription_SetPendingLimits(subscription, budget.LibraryMessageLimit(), budget.LibraryByteLimit());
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
}

uint64_t Listener::Dropped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t dropped = 0;
    if (m_subscription != nullptr && natsSubscription_GetDropped(m_subscription, &dropped) == NATS_OK)
        m_droppedHere = static_cast<uint64_t>(dropped);
    return m_droppedBefore + m_droppedHere;
}

void Listener::onComplete(void* closure)
{
    Listener* self = static_cast<Listener*>(closure);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    ++self->m_complete;
    self->m_completed.notify_all();
}

}  // namespace veskcore
