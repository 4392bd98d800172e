/*
 * Sends PUBLISH commands down one connection without waiting for each reply, and counts in m_due
 * the replies still to be read. Publish calls Drain once a batch is due; a failed read there ends
 * in lost, which discards the connection. Later calls to Publish then drop their payloads until
 * connected succeeds in opening another.
 */
#include "tools/publish/redis/RedisLink.h"

#include <cerrno>
#include <cstdio>

#include "system/Output.h"
#include "veskbase/Escape.h"

namespace {

std::vector<veskcore::RedisServer> serversOf(const veskcore::DaemonUrls& daemon)
{
    std::vector<veskcore::RedisServer> servers;
    for (const std::string& url : daemon.urls) servers.push_back(veskcore::RedisServerOf(url));
    return servers;
}

}  // namespace

std::unique_ptr<RedisLink> RedisLink::Open(const veskcore::DaemonUrls& daemon)
{
    std::string reason;
    std::unique_ptr<veskcore::RedisConnection> connection = veskcore::RedisConnection::OpenAny(
        serversOf(daemon), daemon, veskcore::RedisConnection::Waiting::Bounded, reason);
    if (!connection) {
        kovSetLastError("cannot connect to %s: %s", daemon.shown.c_str(), veskcore::Scrub(reason, daemon.secrets).c_str());
        return nullptr;
    }
    return std::unique_ptr<RedisLink>(new RedisLink(daemon, std::move(connection)));
}

RedisLink::RedisLink(const veskcore::DaemonUrls& daemon, std::unique_ptr<veskcore::RedisConnection> connection)
    : m_daemon(daemon), m_servers(serversOf(daemon)), m_connection(std::move(connection))
{
}

bool RedisLink::Publish(std::string_view channel, std::string_view payload, int batch)
{
    if (!connected()) {  // dropped: nobody could hear it
        ++m_dropped;
        return true;
    }
    m_connection->Append({"PUBLISH", channel, payload});
    // With a batch of 1 each call reads its own reply. With 1024, the first 1023 calls return true
    // at once and the next reads them all, so a refusal shows on the call that drains, not on the
    // one refused.
    return ++m_due < batch || Drain();
}

bool RedisLink::Drain()
{
    bool accepted = true;
    // After lost has set m_due to 0, the break skips the decrement, which would leave it at -1. A
    // lost connection alone does not make the result false.
    for (; m_connection && m_due > 0; --m_due) {
        std::string reason;
        veskcore::RedisReply reply = m_connection->Read(reason);
        if (!reply) {
            lost(reason);
            break;
        }
        // The first refusal sets the error; the remaining replies are still read, or they would be
        // taken for those of later publications.
        if (reply->type == REDIS_REPLY_ERROR && accepted) {
            kovSetLastError("the daemon refused it: %s (PUBLISH)",
                            veskcore::EscapeBusText(veskcore::ReplyText(reply.get())).c_str());
            accepted = false;
        }
    }
    return accepted;
}

bool RedisLink::connected()
{
    if (m_connection) return true;
    const auto now = std::chrono::steady_clock::now();
    // lost sets m_lastTry too: after a loss at 0 ms, a call at 100 ms gives up here and one at 250
    // ms tries to connect.
    if (now - m_lastTry < kRetry) return false;
    m_lastTry = now;
    std::string reason;
    m_connection = veskcore::RedisConnection::OpenAny(m_servers, m_daemon, veskcore::RedisConnection::Waiting::Bounded, reason);
    if (m_connection) m_said = false;
    return m_connection != nullptr;
}

void RedisLink::lost(const std::string& reason)
{
    m_connection.reset();
    m_due = 0;
    m_lastTry = std::chrono::steady_clock::now();
    if (m_said) return;
    m_said = true;
    fprintf(stderr, "%s: the connection to %s has ended: %s; what is published until it is back is dropped\n",
            program_invocation_short_name, m_daemon.shown.c_str(), veskcore::Scrub(reason, m_daemon.secrets).c_str());
}
