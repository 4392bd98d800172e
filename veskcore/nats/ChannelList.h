#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

namespace veskcore {

class NatsTransport;

// The channel that a subscription on the daemon stands for: the subject itself, nothing for
// the internal subjects (_INBOX., $SYS., _R_., $LDS., $GR., _GR_., and the _VESK. convention),
// and C for a publisher's _VESK.PRESENCE.C.
std::optional<std::string> ChannelOfSubject(std::string_view subject);

// One server's page of its connection report ($SYS.REQ.ACCOUNT.PING.CONNZ).
struct ConnectionPage {
    std::string serverId;
    uint64_t total = 0;        // the server's connections, over all pages
    uint64_t offset = 0;       // where this page starts
    uint64_t connections = 0;  // how many this page holds
    std::vector<std::string> subjects;
};

// Reads one reply (`"connections": null` is a page without connections); false, with
// `reason`, when it is no connection report.
bool ReadConnectionPage(std::string_view json, ConnectionPage& page, std::string& reason);

// Asks every server of the cluster for its connections' subscriptions, page by page, and
// collects the channels. Each server answers the request on its own and lists only its own
// clients, and servers answer that the connection was not told of (no_advertise, leaf nodes,
// gateways). The first page is complete after a quiet gap once as many servers answered as
// the connection knows of; a later page once the servers of the first answered it, or after
// a quiet gap; every page under one overall deadline. One listing at a time.
class ChannelLister {
public:
    // Fills `channels` with the channels' names, escaped, asking on the transport's present
    // connection; false, with `reason`, when the daemon could not be asked or did not answer.
    bool List(NatsTransport& transport, std::set<std::string>& channels, std::string& reason);

    // Leaves the reply subscription to `transport` for destruction after the connection closed.
    void Stop(NatsTransport& transport);

private:
    // Makes the reply subscription on `connection`, unless it is there already.
    bool ensureInbox(NatsTransport& transport, natsConnection* connection, std::string& reason);

    std::mutex m_mutex;  // held for a whole listing
    natsSubscription* m_inbox = nullptr;  // on m_inboxPrefix + ".*" and m_inboxConnection, made on first use
    natsConnection* m_inboxConnection = nullptr;
    std::string m_inboxPrefix;
    uint64_t m_requests = 0;  // each request's reply subject ends in its number
};

}  // namespace veskcore
