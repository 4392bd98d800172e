/*
 * Announces a publisher's state on Redis over two connections: m_states publishes, and
 * m_subscriber waits for probes on a listener thread. Start opens both before it starts the
 * thread, and the thread replaces the subscriber whenever reading fails. m_mutex orders the states
 * sent by the caller and the listener, and guards m_states, which has no locking of its own. The
 * destructor stops and joins the thread, but sends no "down"; that is left to Close.
 */
#include "tools/publish/redis/RedisPresence.h"

#include <algorithm>
#include <chrono>

#include "system/Output.h"
#include "veskbase/Convention.h"
#include "veskbase/Escape.h"
#include "veskbase/StartThread.h"

namespace {

constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kLongestWait{2000};

std::vector<veskcore::RedisServer> serversOf(const veskcore::DaemonUrls& daemon)
{
    std::vector<veskcore::RedisServer> servers;
    for (const std::string& url : daemon.urls) servers.push_back(veskcore::RedisServerOf(url));
    return servers;
}

}  // namespace

RedisPresence::RedisPresence(const veskcore::DaemonUrls& daemon, std::string id, const std::vector<std::string>& channels)
    : m_daemon(daemon), m_id(std::move(id))
{
    for (const std::string& channel : channels) {
        m_stateChannels.push_back(std::string(veskcore::kPublisherStatePrefix) + channel);
        m_subscribed.push_back(std::string(veskcore::kPresencePrefix) + channel);
    }
    // Being subscribed last, this channel cannot put a probe among the replies that subscribe
    // reads for the others.
    m_subscribed.push_back(veskcore::kProbeSubject);
}

RedisPresence::~RedisPresence()
{
    {
        // The flag is set under the mutex, so the listener cannot miss it between testing it and
        // going to sleep. It is set before the shutdown, so a read that fails because of it finds
        // the flag already true.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_subscriber) m_subscriber->Shutdown();
    }
    m_wake.notify_all();
    if (m_listener.joinable()) m_listener.join();
}

// All or nothing: one failed or refused SUBSCRIBE discards the connection, which also ends the
// loop, and the caller gets null with the secrets masked in the reason.
std::unique_ptr<veskcore::RedisConnection> RedisPresence::subscribe(std::string& reason)
{
    std::unique_ptr<veskcore::RedisConnection> connection = veskcore::RedisConnection::OpenAny(
        serversOf(m_daemon), m_daemon, veskcore::RedisConnection::Waiting::Forever, reason);
    for (size_t n = 0; connection && n < m_subscribed.size(); ++n) {
        veskcore::RedisReply reply = connection->Command({"SUBSCRIBE", m_subscribed[n]}, reason);
        if (reply && reply->type == REDIS_REPLY_ERROR)
            reason = "cannot subscribe to " + veskcore::EscapeBusText(m_subscribed[n]) + ": " +
                     veskcore::EscapeBusText(veskcore::ReplyText(reply.get()));
        if (!reply || reply->type == REDIS_REPLY_ERROR) connection.reset();
    }
    if (!connection) reason = veskcore::Scrub(reason, m_daemon.secrets);
    return connection;
}

bool RedisPresence::Start()
{
    std::unique_ptr<RedisLink> states = RedisLink::Open(m_daemon);
    if (!states) return false;
    std::string reason;
    std::unique_ptr<veskcore::RedisConnection> subscriber = subscribe(reason);
    if (!subscriber) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    // Held to the end of Start, so a probe that the new thread reads at once waits until the first
    // "up" has been sent.
    std::lock_guard lock(m_mutex);
    m_states = std::move(states);
    m_subscriber = std::move(subscriber);
    if (!veskcore::StartThread(m_listener, &RedisPresence::listen, this, m_subscriber.get())) {
        kovSetLastError("cannot start the thread that answers the probes");
        return false;
    }
    m_present = true;
    publishState("up");
    return true;
}

void RedisPresence::Announce()
{
    std::lock_guard lock(m_mutex);
    if (m_present) publishState("up");
}

void RedisPresence::Close()
{
    std::lock_guard lock(m_mutex);
    if (m_present) publishState("down");
    m_present = false;
}

void RedisPresence::listen(veskcore::RedisConnection* connection)
{
    for (;;) {
        std::string reason;
        // Read without the mutex, since it may block for as long as no message comes, and Announce
        // and Close need the lock meanwhile. The pointer stays valid because, once started, this
        // thread alone replaces m_subscriber.
        veskcore::RedisReply reply = connection->Read(reason);
        if (reply) {
            // ["message", "_VESK.PROBE", ...]: the only messages on the presence channels are probes.
            const bool probe = reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
                               veskcore::ReplyText(reply->element[0]) == "message" &&
                               veskcore::ReplyText(reply->element[1]) == veskcore::kProbeSubject;
            std::lock_guard lock(m_mutex);
            if (probe && m_present) publishState("up");
            continue;
        }
        std::unique_lock lock(m_mutex);
        // The waits are 100, 200, 400, 800 and 1600 ms, then 2000 ms each time, and start again at
        // 100 ms after the next loss.
        for (std::chrono::milliseconds wait = kFirstWait; !m_stopping; wait = std::min(wait * 2, kLongestWait)) {
            if (m_wake.wait_for(lock, wait, [this] { return m_stopping; })) break;
            // Connecting can take a while, so the lock is released for it. The destructor may set
            // m_stopping in that time, which the loop condition or the check after the loop then
            // catches.
            lock.unlock();
            std::unique_ptr<veskcore::RedisConnection> fresh = subscribe(reason);
            lock.lock();
            if (!fresh) continue;
            m_subscriber = std::move(fresh);
            connection = m_subscriber.get();
            if (m_present) publishState("up");  // back at once, not at the next second
            break;
        }
        if (m_stopping) return;
    }
}

void RedisPresence::publishState(const char* state)
{
    // A failure here is a connection in trouble, which the link tells of and recovers from.
    const std::string announcement = std::string(state) + " " + m_id;
    // The id travels in the payload, as in "up p1" for the id p1. A batch of 1 reads each reply
    // before the next channel's state is sent.
    for (const std::string& channel : m_stateChannels) m_states->Publish(channel, announcement, 1);
}
