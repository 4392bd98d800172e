/*
 * Plays a publisher for the presence tests. The constructor connects, subscribes and announces
 * "up", then starts a thread that answers probes and repeats the announcement. Leave, Vanish and
 * the destructor share one ending, which stops that thread before it closes the connection.
 */
#include "ConventionPublisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

ConventionPublisher::ConventionPublisher(const std::string& url, const std::string& channel, const std::string& id)
    : m_channel(channel), m_id(id)
{
    // Each step runs only if the one before succeeded. The flush makes sure that the server knows
    // the subscriptions before "up" is announced. After a failure no thread is started.
    natsStatus status = natsConnection_ConnectTo(&m_connection, url.c_str());
    if (status == NATS_OK) status = natsConnection_SubscribeSync(&m_presence, m_connection, ("_VESK.PRESENCE." + channel).c_str());
    if (status == NATS_OK) status = natsConnection_SubscribeSync(&m_probes, m_connection, "_VESK.PROBE");
    if (status == NATS_OK) status = natsConnection_Flush(m_connection);
    if (status != NATS_OK) {
        ADD_FAILURE() << "the convention publisher cannot start: " << natsStatus_GetText(status);
        return;
    }
    announce("up");
    m_thread = std::thread(&ConventionPublisher::run, this);
}

ConventionPublisher::~ConventionPublisher()
{
    end(true);
}

void ConventionPublisher::Leave()
{
    end(true);
}

void ConventionPublisher::Vanish()
{
    end(false);
}

void ConventionPublisher::Flicker(int times)
{
    // Nothing is flushed in between, so the messages go out together: three times give six, the
    // last of them "up".
    for (int n = 0; n < times; ++n) {
        announce("down", false);
        announce("up", false);
    }
    natsConnection_Flush(m_connection);
}

void ConventionPublisher::run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    while (!m_stopping) {
        // Negative when the second has already passed. The limits below turn -3 into 1 and 730
        // into 50 milliseconds.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        natsMsg* probe = nullptr;
        // Short waits, so that a stop is noticed soon.
        if (natsSubscription_NextMsg(&probe, m_probes, std::max<int64_t>(1, std::min<int64_t>(wait, 50))) == NATS_OK) {
            // Only a probe with a reply subject can be answered, but the announcement below
            // follows in either case.
            if (natsMsg_GetReply(probe) != nullptr) natsConnection_PublishString(m_connection, natsMsg_GetReply(probe), m_id.c_str());
            natsMsg_Destroy(probe);
            announce("up");
        }
        if (Clock::now() >= next) {
            announce("up");
            // Counted from the previous due time and not from now, so that delays do not add up.
            next += std::chrono::seconds(1);
        }
    }
}

void ConventionPublisher::announce(const char* state, bool flush)
{
    natsMsg* message = nullptr;
    if (natsMsg_Create(&message, ("_VESK.PUBSTATE." + m_channel).c_str(), nullptr, state, static_cast<int>(strlen(state))) != NATS_OK)
        return;
    natsMsgHeader_Set(message, "Vesk-Publisher", m_id.c_str());
    natsConnection_PublishMsg(m_connection, message);
    natsMsg_Destroy(message);
    if (flush) natsConnection_Flush(m_connection);
}

void ConventionPublisher::end(bool sayGoodbye)
{
    // A null connection means that it has ended already, so the destructor does nothing after
    // Leave or Vanish.
    if (m_connection == nullptr) return;
    m_stopping = true;
    // The thread must be finished before "down" is announced, or a late "up" could follow it. The
    // announcement flushes, so it reaches the server before the connection is destroyed.
    if (m_thread.joinable()) m_thread.join();
    if (sayGoodbye) announce("down");
    natsConnection_Destroy(m_connection);
    natsSubscription_Destroy(m_presence);
    natsSubscription_Destroy(m_probes);
    m_connection = nullptr;
}
