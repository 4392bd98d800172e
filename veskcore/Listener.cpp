#include "veskcore/Listener.h"

#include "veskcore/Connector.h"

namespace veskcore {

Listener::~Listener()
{
    Stop();
}

natsStatus Listener::Start(Connector& connector, const char* subject, natsMsgHandler handler, void* closure)
{
    natsSubscription* subscription = nullptr;
    natsStatus status = natsConnection_Subscribe(&subscription, connector.Connection(), subject, handler, closure);
    if (status != NATS_OK) return status;
    m_connector = &connector;
    m_subscription = subscription;
    status = natsSubscription_SetOnCompleteCB(subscription, &Listener::onComplete, this);
    if (status != NATS_OK) {
        // Only a subscription that the library has already closed, with its connection, refuses
        // the callback; it delivers nothing more, and there is no completion to wait for.
        m_complete = true;
        Stop();
        return status;
    }
    status = natsSubscription_SetPendingLimits(subscription, -1, -1);
    if (status != NATS_OK) Stop();
    return status;
}

void Listener::Unsubscribe()
{
    if (m_subscription == nullptr || m_unsubscribed) return;
    // Unsubscribing a subscription that the library has already closed (its connection closed)
    // fails, but the completion callback has then been made or is on its way.
    natsSubscription_Unsubscribe(m_subscription);
    m_unsubscribed = true;
}

void Listener::Stop()
{
    if (m_subscription == nullptr) return;
    Unsubscribe();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_completed.wait(lock, [this] { return m_complete; });
    }
    m_connector->Bury(m_subscription);
    m_subscription = nullptr;
    m_connector = nullptr;
}

void Listener::onComplete(void* closure)
{
    Listener* self = static_cast<Listener*>(closure);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_complete = true;
    self->m_completed.notify_all();
}

}  // namespace veskcore
