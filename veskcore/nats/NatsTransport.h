#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "veskbase/DaemonUrl.h"
#include "veskbase/nats/NatsAuthentication.h"
#include "veskcore/Transport.h"
#include "veskcore/nats/ChannelList.h"
#include "veskcore/nats/Listener.h"
#include "veskcore/nats/PresenceRouter.h"
#include "veskcore/Reviver.h"

namespace veskcore {

class NatsSubscription;

// VESK on NATS: the connection to a NATS server or cluster through libnats. The library reads
// it on its own thread and reconnects without end, to any server of the cluster; where the
// library gives a connection up for good, a new one takes its place with every subscription
// restored (see Reviver). Also the graveyard of ended natsSubscriptions and closed connections,
// destroyed once the connection is closed.
//
// Lock order: m_checkMutex, then m_subscriptionsMutex; m_closedMutex and m_buriedMutex are
// taken alone (m_closedMutex also within m_checkMutex). The locks of the listeners (taken
// within m_checkMutex) and of the lister (which takes m_checkMutex within its own) come below
// and above these.
class NatsTransport final : public Transport {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to `daemon`, with the credentials and certificates of the environment; null, with
    // `error`, when that fails.
    static std::unique_ptr<Transport> Connect(TransportEvents& events, DaemonUrls daemon, std::string& error);

    ~NatsTransport() override;  // closes the connection

    const std::string& Daemon() const override { return m_daemon.shown; }
    bool CheckChannelName(const std::string& name, bool subscribing, std::string& reason) const override;
    SubscribeOutcome Subscribe(const std::string& name, ChannelFeed& feed) override;
    bool Publish(const std::string& name, const char* eventId, const void* data, uint32_t size,
                 std::string& reason) override;
    bool ListChannels(std::set<std::string>& channels, std::string& reason) override;
    void SendProbe(uint64_t number) override;

    // The present connection. One that the library closed stays valid (and refuses every
    // call) until the transport goes.
    natsConnection* Connection() const { return m_connection.load(); }

    // Publishes `data` to `subject` on `connection` with `reply` as its reply subject, as every
    // request must (see m_checkMutex). CheckedRequest also waits one round trip for the server's
    // refusal of it, if any, in `refusal`.
    natsStatus Request(natsConnection* connection, const char* subject, const std::string& reply, std::string_view data);
    natsStatus CheckedRequest(natsConnection* connection, const char* subject, const std::string& reply,
                              std::string_view data, std::string& refusal);

    // A synchronous subscription to `subject` on `connection`, checked with the server as
    // Subscribe checks its own: the server's refusal, if any, in `refusal`.
    natsStatus CheckedSubscribeSync(natsSubscription** subscription, natsConnection* connection, const std::string& subject,
                                    std::string& refusal);

    // The prefix of the reply subjects of the transport's own requests.
    const std::string& Inbox() const { return m_inbox; }

    // Whether `subject` is a reply to one of the transport's own requests (a probe, a listing).
    bool IsOwnReply(std::string_view subject) const
    {
        return subject.size() > m_inbox.size() && subject.starts_with(m_inbox) && subject[m_inbox.size()] == '.';
    }

    // Whether the library has told of a subscription that dropped messages from its overflowing
    // queue: until it has, no subscription has any drops to count.
    bool HeardOfDrops() const { return m_heardOfDrops.load(std::memory_order_relaxed); }

    // Whether announcements wait in the library's queue of the shared subscription to every
    // channel's publishers' states.
    bool SharedAnnouncementsWaiting() { return m_allPublisherStates.Pending() != 0; }

    // Takes an ended natsSubscription, to be destroyed once the connection is closed.
    void Bury(natsSubscription* subscription);

    // A subscription is restored on every new connection from its first Start until it ends.
    void Enter(NatsSubscription& subscription);
    void Leave(NatsSubscription& subscription);

private:
    explicit NatsTransport(TransportEvents& events);

    bool connect(DaemonUrls daemon, std::string& error);
    // A new connection in place of one the library closed, with every subscription on it.
    bool revive(std::string& reason);
    // Adds the servers that `connection` learned of (those the cluster announced) to the options.
    void learnServers(natsConnection* connection);

    // One round trip, after which the connection's last error tells of the commands sent
    // before it. Under m_checkMutex.
    natsStatus roundTrip(natsConnection* connection);

    // Connection callbacks: libnats runs them on the connection's own callback thread.
    static void onDisconnected(natsConnection* connection, void* closure);
    // Each subscription learns what it holds of the connection that is lost.
    void markConnectionLost();
    static void onReconnected(natsConnection* connection, void* closure);
    static void onClosed(natsConnection* connection, void* closure);
    static void onAsyncError(natsConnection* connection, natsSubscription* subscription, natsStatus status,
                             void* closure);

    // On the library's delivery thread of the probe reply subscription.
    static void onProbeAnswer(natsConnection* connection, natsSubscription* subscription, natsMsg* message,
                              void* closure);

    // Whether the subscription about to be made hears its publishers' states through the shared
    // subscription, which is made here when it is first due. Under m_checkMutex.
    bool sharesPublisherStates(natsConnection* connection);

    // On the library's delivery thread of the shared subscription to the publishers' states.
    static void onSharedPublisherState(natsConnection* connection, natsSubscription* subscription, natsMsg* message,
                                       void* closure);

    TransportEvents& m_events;
    std::atomic<bool> m_heardOfDrops{false};
    Authentication m_authentication;  // the library's callbacks read it at every connection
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
    // subscriptions.
    std::mutex m_checkMutex;
    Clock::time_point m_unansweredUntil;  // guarded by m_checkMutex; see Subscribe

    std::mutex m_subscriptionsMutex;
    std::set<NatsSubscription*> m_subscriptions;  // guarded by m_subscriptionsMutex

    // The publishers' states: the first subscriptions each have a subscription of their own to
    // those of their channel, so that a watcher of a few channels hears no announcements of
    // others; the later ones share one to every channel's, which saves a subscription per
    // channel, unless the daemon refuses it (its permissions may allow only some channels').
    enum class SharedPublisherStates { NotYet, Made, Refused };
    SharedPublisherStates m_sharedPublisherStates = SharedPublisherStates::NotYet;  // guarded by m_checkMutex
    size_t m_ownPublisherStates = 0;                                               // guarded by m_checkMutex
    Listener m_allPublisherStates;
    PresenceRouter m_presenceRouter;

    std::string m_inbox;       // the prefix of every reply subject of this transport; set before any subscription
    std::string m_probeInbox;  // the answers to probe n come on m_probeInbox + "." + n
    Listener m_probeAnswers;
    ChannelLister m_lister;

    std::mutex m_buriedMutex;
    std::vector<natsSubscription*> m_buried;  // guarded by m_buriedMutex
};

}  // namespace veskcore
