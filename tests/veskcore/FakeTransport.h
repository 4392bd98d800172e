#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veskcore/Transport.h"

// A daemon behind the transport seam, for the tests of the bus-neutral client: it takes every
// subscription, keeps each one's feed so that the test can speak for the daemon, and records
// the probes. While a FakeDaemon lives, the shared connector connects to it.
class FakeDaemon {
public:
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // The daemon refuses a subscription to `channel` when it is subscribed, with `reason`.
    void Refuse(const std::string& channel, const std::string& reason);
    // The daemon does not answer the check of a subscription to `channel`: the transport says so
    // from Subscribe, as a transport whose check timed out does.
    void LeaveUnconfirmed(const std::string& channel);

    // The feed of the live subscription to `channel`; fails the test when there is none.
    veskcore::ChannelFeed& Feed(const std::string& channel);
    // What the transport tells the connector of its connection.
    veskcore::TransportEvents& Events();

    std::vector<uint64_t> Probes() const;
    size_t Subscriptions() const;

    // Transport's calls, under the mutex.
    void Subscribed(const std::string& channel, veskcore::ChannelFeed& feed);
    void Ended(veskcore::ChannelFeed& feed);
    void Probed(uint64_t number);
    std::string RefusalOf(const std::string& channel) const;
    bool Unconfirmed(const std::string& channel) const;

private:
    mutable std::mutex m_mutex;
    veskcore::TransportEvents* m_events = nullptr;  // guarded by m_mutex; set at the connection
    std::multimap<std::string, veskcore::ChannelFeed*> m_feeds;  // guarded by m_mutex
    std::map<std::string, std::string> m_refusals;               // guarded by m_mutex
    std::set<std::string> m_unconfirmed;                         // guarded by m_mutex
    std::vector<uint64_t> m_probes;                              // guarded by m_mutex
};
