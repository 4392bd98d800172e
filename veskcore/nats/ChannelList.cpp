#include "veskcore/nats/ChannelList.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "veskcore/nats/NatsTransport.h"
#include "veskbase/Escape.h"
#include "veskcore/Presence.h"

namespace veskcore {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kConnectionReportSubject = "$SYS.REQ.ACCOUNT.PING.CONNZ";
constexpr uint64_t kPageSize = 1024;  // the server's default and smallest page
constexpr std::chrono::milliseconds kQuietGap{250};
// How long the first page waits, once as many servers answered as the connection knows of, for
// servers that it was not told of (a cluster with no_advertise, leaf nodes, gateways); every
// listing waits this long once. On loopback, in a 3-node cluster asked through one node, the
// other nodes' replies came at most 2.3 ms after the first in 50 runs, and at most 44 ms with
// a full page (1,024 connections, 1.5 MB) on another node of a busy machine.
constexpr std::chrono::milliseconds kUnannouncedGap{150};
constexpr std::chrono::milliseconds kDeadline{2000};

// Subjects that only the servers' and the clients' own machinery subscribes to; nobody names
// them as a channel. JetStream's $JS. subjects are not among them: users subscribe to those
// on purpose ($JS.EVENT.ADVISORY.>, for one).
constexpr std::string_view kInternalPrefixes[] = {
    kConventionPrefix,  // the presence convention; its publishers' channels are named apart
    "_INBOX.",          // the clients' reply subjects
    "$SYS.",            // the system account's requests and events
    "_R_.",             // replies to requests that cross an account's service import
    "$LDS.",            // a leaf node's loop detection
    "$GR.",             // replies routed back across a gateway
    "_GR_.",            // the same, as older servers name them
};

// How many servers the connection knows of, its own and those that the cluster announced.
size_t knownServerCount(natsConnection* connection)
{
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection, &servers, &count) != NATS_OK) return 1;
    for (int i = 0; i < count; ++i) free(servers[i]);
    free(servers);
    return std::max(count, 1);
}

uint64_t numberOr(const nlohmann::json& object, const char* name, uint64_t fallback)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

// The id of the server that sent `reply`, from the reply's envelope: nats-server 2.9 leaves
// data.server_id empty (and the connections null) in every server's answer to a user of the
// system account. Empty when there is none.
std::string serverIdOf(const nlohmann::json& reply)
{
    const auto server = reply.find("server");
    if (server == reply.end() || !server->is_object()) return "";
    const auto id = server->find("id");
    return id != server->end() && id->is_string() ? id->get<std::string>() : "";
}

}  // namespace

std::optional<std::string> ChannelOfSubject(std::string_view subject)
{
    if (subject.starts_with(kPresencePrefix)) {
        const std::string_view channel = subject.substr(kPresencePrefix.size());
        if (channel.empty()) return std::nullopt;
        return std::string(channel);
    }
    for (std::string_view internal : kInternalPrefixes)
        if (subject.starts_with(internal)) return std::nullopt;
    return std::string(subject);
}

bool ReadConnectionPage(std::string_view json, ConnectionPage& page, std::string& reason)
{
    const nlohmann::json reply = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        reason = "a server's connection report is not JSON";
        return false;
    }
    const auto error = reply.find("error");
    if (error != reply.end()) {
        const auto description = error->is_object() ? error->find("description") : error->end();
        reason = "a server refused the connection report";
        if (description != error->end() && description->is_string())
            reason += ": " + EscapeBusText(description->get<std::string>());
        return false;
    }
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) {
        reason = "a server's connection report has no data";
        return false;
    }
    const std::string serverId = serverIdOf(reply);
    const auto connections = data->find("connections");
    if (serverId.empty() || connections == data->end() || !(connections->is_array() || connections->is_null())) {
        reason = "a server's connection report lacks its server id or its connections";
        return false;
    }
    page.serverId = serverId;
    page.connections = connections->size();  // null: a server without connections
    page.offset = numberOr(*data, "offset", 0);
    page.total = numberOr(*data, "total", page.offset + page.connections);
    page.subjects.clear();
    for (const nlohmann::json& connection : *connections) {
        if (!connection.is_object()) continue;
        const auto subjects = connection.find("subscriptions_list");  // absent without subscriptions
        if (subjects == connection.end() || !subjects->is_array()) continue;
        for (const nlohmann::json& subject : *subjects)
            if (subject.is_string()) page.subjects.push_back(subject.get<std::string>());
    }
    return true;
}

bool ChannelLister::ensureInbox(NatsTransport& transport, natsConnection* connection, std::string& reason)
{
    if (m_inbox != nullptr && m_inboxConnection == connection) return true;
    if (m_inbox != nullptr) {  // of a connection that the library gave up, or refused
        transport.Bury(m_inbox);
        m_inbox = nullptr;
    }
    // Under the transport's inbox, so that a subscription of everything does not show the replies.
    m_inboxPrefix = transport.Inbox() + ".list";
    std::string refusal;
    natsStatus status = transport.CheckedSubscribeSync(&m_inbox, connection, m_inboxPrefix + ".*", refusal);
    if (status == NATS_OK && refusal.empty()) {
        m_inboxConnection = connection;  // a refused one is buried at the next listing
        // A report of 1,024 connections can exceed a megabyte; no reply may be dropped.
        status = natsSubscription_SetPendingLimits(m_inbox, -1, -1);
        if (status == NATS_OK) return true;
    }
    reason = refusal.empty() ? std::string("cannot subscribe to the replies: ") + natsStatus_GetText(status)
                             : "the daemon refused the subscription to the replies: " + EscapeBusText(refusal);
    return false;
}

bool ChannelLister::List(NatsTransport& transport, std::set<std::string>& channels, std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    natsConnection* const connection = transport.Connection();
    if (!ensureInbox(transport, connection, reason)) return false;

    const Clock::time_point deadline = Clock::now() + kDeadline;
    const size_t knownServers = knownServerCount(connection);
    std::set<std::string> servers;  // those that answered the first page
    for (uint64_t offset = 0;; offset += kPageSize) {
        const std::string replySubject = m_inboxPrefix + "." + std::to_string(++m_requests);
        const std::string request = "{\"subscriptions\":true,\"offset\":" + std::to_string(offset) +
                                    ",\"limit\":" + std::to_string(kPageSize) + "}";
        // The first request waits for the server's refusal, which would otherwise only show as
        // a listing that no server answers.
        const bool firstPage = offset == 0;
        std::string refusal;
        natsStatus status = firstPage ? transport.CheckedRequest(connection, kConnectionReportSubject, replySubject, request, refusal)
                                      : transport.Request(connection, kConnectionReportSubject, replySubject, request);
        if (status != NATS_OK || !refusal.empty()) {
            reason = refusal.empty() ? std::string("cannot send the request to ") + kConnectionReportSubject + ": " +
                                           natsStatus_GetText(status)
                                     : "the daemon refused the request: " + EscapeBusText(refusal);
            return false;
        }

        // The first page ends with a quiet gap, since servers that the connection does not know
        // of may answer too; a later page ends once the servers of the first have answered it.
        std::set<std::string> answered;
        bool morePages = false;
        while (firstPage || !std::includes(answered.begin(), answered.end(), servers.begin(), servers.end())) {
            // Before the first reply the whole deadline counts; after it, only a quiet gap, the
            // shorter one once as many servers answered the first page as the connection knows.
            const Clock::time_point now = Clock::now();
            const auto gap = firstPage && answered.size() >= knownServers ? kUnannouncedGap : kQuietGap;
            const Clock::time_point until = answered.empty() ? deadline : std::min(deadline, now + gap);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (wait <= 0) break;
            natsMsg* reply = nullptr;
            status = natsSubscription_NextMsg(&reply, m_inbox, wait);
            if (status == NATS_TIMEOUT) break;
            if (status != NATS_OK) {
                reason = std::string("no answer to ") + kConnectionReportSubject + ": " + natsStatus_GetText(status);
                return false;
            }
            if (replySubject != natsMsg_GetSubject(reply)) {  // late for an earlier request
                natsMsg_Destroy(reply);
                continue;
            }
            ConnectionPage page;
            const char* data = natsMsg_GetData(reply);
            const bool read = ReadConnectionPage(std::string_view(data ? data : "", natsMsg_GetDataLength(reply)), page, reason);
            natsMsg_Destroy(reply);
            if (!read) return false;
            answered.insert(page.serverId);
            for (const std::string& subject : page.subjects) {
                std::optional<std::string> channel = ChannelOfSubject(subject);
                if (channel) channels.insert(EscapeBusText(*channel));
            }
            if (page.connections > 0 && page.offset + page.connections < page.total) morePages = true;
        }
        if (answered.empty()) {
            reason = std::string("the daemon did not answer ") + kConnectionReportSubject + " in time";
            return false;
        }
        if (firstPage) servers = answered;
        if (!morePages) return true;
        if (Clock::now() >= deadline) {
            reason = "the daemon's connection report did not complete in time";
            return false;
        }
    }
}

void ChannelLister::Stop(NatsTransport& transport)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inbox == nullptr) return;
    natsSubscription_Unsubscribe(m_inbox);
    transport.Bury(m_inbox);
    m_inbox = nullptr;
}

}  // namespace veskcore
