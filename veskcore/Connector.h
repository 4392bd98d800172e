#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "system/Component.h"
#include "vesk/IVESKConnector.h"
#include "veskcore/ChannelList.h"
#include "veskcore/DaemonUrl.h"
#include "veskcore/Listener.h"
#include "veskcore/Reviver.h"
#include "veskcore/Ticker.h"

namespace veskcore {

class Subscription;

// The process's one connection to the daemon, shared by every helper and every subscription
// (each holds a reference). The library reads it on its own thread and reconnects without
// end, to any server of the cluster; where the library gives a connection up for good, a new
// one takes its place with every subscription restored (see Reviver). When the last
// reference goes the connection is closed; the next GetShared connects anew, reading the
// environment again.
//
// It also runs what its subscriptions share: the broadcast of connection states, the presence
// clock, the replies to presence probes and the graveyard of ended natsSubscriptions and
// closed connections.
class Connector : public kovComponent, public IVESKConnector {
public:
    using Clock = std::chrono::steady_clock;

    // Fills `out` with the shared connector, connecting first when there is none (or its
    // connection was closed for good). False, with the last error set, when that fails.
    static bool GetShared(IVESKConnector** out);

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override;
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    bool Subscribe(const char* channel, uint32 mode, IVESKSubscription** out) override;
    bool Publish(const char* channel, const char* eventId, const void* data, uint32 size) override;
    bool GetChannelList(kovStringArray& channels) override;

    // The present connection. One that the library closed stays valid (and refuses every
    // call) until the connector goes.
    natsConnection* Connection() const { return m_connection.load(); }

    // Enters `subscription` into the broadcasts and returns its serial, which names it in the
    // replies to its probes; Unregister takes it out again, after which no broadcast reaches it.
    uint64_t Register(Subscription& subscription);
    void Unregister(uint64_t serial);

    // Runs `step` with the connection's state, and no state change is broadcast while it runs.
    void WithConnectionState(const std::function<void(bool connected)>& step);

    // Asks the publishers to announce themselves for a sink just added to the subscription
    // `serial`. Since every publisher answers a probe on all its channels, one probe serves
    // every sink added before it went out: a probe goes at once when none went out within the
    // last period of the presence clock, otherwise with the clock's next tick. The answer "no
    // responders" reaches every subscription that the probe served as NoPublisherAnywhere.
    void RequestProbe(uint64_t serial);

    // Publishes `data` to `subject` on `connection` with `reply` as its reply subject, as every
    // request of the connector's helpers must (see m_checkMutex). CheckedRequest also waits one
    // round trip for the server's refusal of it, if any, in `refusal`.
    natsStatus Request(natsConnection* connection, const char* subject, const std::string& reply, std::string_view data);
    natsStatus CheckedRequest(natsConnection* connection, const char* subject, const std::string& reply,
                              std::string_view data, std::string& refusal);

    // A synchronous subscription to `subject` on `connection`, checked with the server as
    // Subscribe checks its own: the server's refusal, if any, in `refusal`.
    natsStatus CheckedSubscribeSync(natsSubscription** subscription, natsConnection* connection, const std::string& subject,
                                    std::string& refusal);

    // The prefix of the reply subjects of the connector's own requests.
    const std::string& Inbox() const { return m_inbox; }

    // Takes an ended natsSubscription, to be destroyed once the connection is closed.
    void Bury(natsSubscription* subscription);

    // Whether `subject` is a reply to one of this connector's own requests (a probe, a listing).
    bool IsOwnReply(std::string_view subject) const
    {
        return subject.size() > m_inbox.size() && subject.starts_with(m_inbox) && subject[m_inbox.size()] == '.';
    }

private:
    Connector();
    ~Connector() override;

    bool connect();
    // A new connection in place of one the library closed, with every subscription on it.
    bool revive(std::string& reason);
    // Adds the servers that `connection` learned of (those the cluster announced) to the options.
    void learnServers(natsConnection* connection);
    void broadcastConnectionState(bool connected);
    void sendProbe(Clock::time_point now);  // under m_probeMutex

    // One round trip, after which the connection's last error tells of the commands sent
    // before it. Under m_checkMutex.
    natsStatus roundTrip(natsConnection* connection);

    // Connection callbacks: libnats runs them on the connection's own callback thread.
    static void onDisconnected(natsConnection* connection, void* closure);
    static void onReconnected(natsConnection* connection, void* closure);
    static void onClosed(natsConnection* connection, void* closure);

    // Runs on the library's delivery thread of the probe reply subscription.
    static void onProbeAnswer(natsConnection* connection, natsSubscription* subscription, natsMsg* message,
                              void* closure);

    natsOptions* m_options = nullptr;  // for every connection; its servers grow with those learned
    std::atomic<natsConnection*> m_connection{nullptr};
    std::vector<natsConnection*> m_retired;  // closed by the library; touched by the reviver only
    DaemonUrls m_daemon;
    Reviver m_reviver;

    // onClosed, a connection's last callback, tells the destructor under the mutex, so that
    // nothing of this object is touched once the destructor may go on.
    std::mutex m_closedMutex;
    std::condition_variable m_closedCondition;
    natsConnection* m_lastClosed = nullptr;  // guarded by m_closedMutex
    bool m_closing = false;                  // guarded by m_closedMutex; the destructor closes
    natsConnection* m_abandoned = nullptr;   // guarded by m_closedMutex; the reviver closes it

    // The server refuses a command with an -ERR that libnats keeps as the connection's one last
    // error, until the next refusal replaces it. So whatever the server may refuse goes out
    // under this mutex (subscriptions, probes, requests, publications), and a subscription is
    // checked, with one round trip, before anything else goes out: the last error then tells of
    // that subscription or of nothing new. The reviver holds it while it restores the
    // subscriptions. Taken before m_registryMutex; m_probeMutex is taken before it.
    std::mutex m_checkMutex;
    Clock::time_point m_unansweredUntil;  // guarded by m_checkMutex; see Subscribe

    std::mutex m_registryMutex;
    std::map<uint64_t, Subscription*> m_subscriptions;  // guarded by m_registryMutex
    uint64_t m_nextSerial = 1;                          // guarded by m_registryMutex
    bool m_connected = true;                            // guarded by m_registryMutex

    std::string m_inbox;       // the prefix of every reply subject of this connector; set before any subscription
    std::string m_probeInbox;  // the answers to probe n come on m_probeInbox + "." + n
    Listener m_probeAnswers;

    // Only the answer to the last probe counts: it serves every sink added before it, also
    // those of earlier probes that had no answer yet.
    std::mutex m_probeMutex;
    std::vector<uint64_t> m_probeWaiting;  // serials of sinks that no probe serves yet; guarded by m_probeMutex
    std::vector<uint64_t> m_probeServed;   // serials that the last probe serves; guarded by m_probeMutex
    uint64_t m_probeNumber = 0;            // of the last probe; guarded by m_probeMutex
    Clock::time_point m_lastProbeSent;     // guarded by m_probeMutex
    Ticker m_presenceClock;
    ChannelLister m_lister;

    std::mutex m_buriedMutex;
    std::vector<natsSubscription*> m_buried;  // guarded by m_buriedMutex
};

}  // namespace veskcore
