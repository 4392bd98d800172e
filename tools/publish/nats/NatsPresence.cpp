/*
 * Announces a publisher's state over a NATS connection that it borrows and does not close. Start
 * makes the subscriptions first, then marks the publisher present and sends the first "up". From
 * then on the caller's thread and the library's callback both send states, each checking m_present
 * under m_mutex, so a probe handled after Close sends nothing. The subscriptions outlive Close and
 * go in DestroySubscriptions.
 */
#include "tools/publish/nats/NatsPresence.h"

#include <cstring>

#include "tools/publish/nats/NatsBus.h"
#include "veskbase/Escape.h"
#include "veskbase/Convention.h"

namespace {

using veskcore::kPresencePrefix;
using veskcore::kProbeSubject;
using veskcore::kPublisherHeader;
using veskcore::kPublisherStatePrefix;

}  // namespace

NatsPresence::NatsPresence(natsConnection* connection, std::string id, const std::vector<std::string>& channels)
    : m_connection(connection), m_id(std::move(id))
{
    for (const std::string& channel : channels) {
        m_stateSubjects.push_back(std::string(kPublisherStatePrefix) + channel);
        m_presenceSubjects.push_back(std::string(kPresencePrefix) + channel);
    }
}

bool NatsPresence::Start()
{
    // Synchronous subscriptions: nothing is published on them, and they need no delivery thread.
    for (const std::string& subject : m_presenceSubjects) {
        natsSubscription* subscription = nullptr;
        natsStatus status = natsConnection_SubscribeSync(&subscription, m_connection, subject.c_str());
        // Subscriptions made before a failure stay in m_subscriptions, where DestroySubscriptions
        // finds them.
        if (status != NATS_OK) return FailWith("cannot subscribe to " + veskcore::EscapeBusText(subject), status, {});
        m_subscriptions.push_back(subscription);
    }
    natsSubscription* probe = nullptr;
    // A probe can reach onProbe before the code below has run: it finds m_present false and is let
    // go, and the first "up" comes after it.
    natsStatus status = natsConnection_Subscribe(&probe, m_connection, kProbeSubject, onProbe, this);
    if (status != NATS_OK) return FailWith(std::string("cannot subscribe to ") + kProbeSubject, status, {});
    m_subscriptions.push_back(probe);

    std::lock_guard lock(m_mutex);
    m_present = true;
    publishState("up");
    return true;
}

void NatsPresence::Announce()
{
    std::lock_guard lock(m_mutex);
    if (m_present) publishState("up");
}

void NatsPresence::Close()
{
    std::lock_guard lock(m_mutex);
    if (m_present) publishState("down");
    m_present = false;
}

void NatsPresence::DestroySubscriptions()
{
    for (natsSubscription* subscription : m_subscriptions) natsSubscription_Destroy(subscription);
    m_subscriptions.clear();
}

void NatsPresence::onProbe(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    NatsPresence* self = static_cast<NatsPresence*>(closure);
    {
        std::lock_guard lock(self->m_mutex);
        if (self->m_present) {
            // A probe sent without a reply subject gets no id back, only the "up" on the state
            // subjects.
            if (const char* reply = natsMsg_GetReply(message); reply && *reply)
                natsConnection_PublishString(self->m_connection, reply, self->m_id.c_str());
            self->publishState("up");
        }
    }
    // The callback owns the message, so it goes whether or not the probe was answered.
    natsMsg_Destroy(message);
}

void NatsPresence::publishState(const char* state)
{
    // A failure here is a connection in trouble, which the events and the final flush report.
    for (const std::string& subject : m_stateSubjects) {
        natsMsg* message = nullptr;
        if (natsMsg_Create(&message, subject.c_str(), nullptr, state, static_cast<int>(strlen(state))) !=
            NATS_OK)
            continue;
        // A state without its header would not tell whose it is, so it is not sent. Publishing
        // leaves the message with the caller, hence the destroy on both paths.
        if (natsMsgHeader_Set(message, kPublisherHeader, m_id.c_str()) == NATS_OK)
            natsConnection_PublishMsg(m_connection, message);
        natsMsg_Destroy(message);
    }
}
