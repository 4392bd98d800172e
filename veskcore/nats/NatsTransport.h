#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "veskbase/DaemonUrl.h"
#include "veskbase/nats/NatsAuthentication.h"
#include "veskcore/Transport.h"
#include "veskcore/nats/ChannelList.h"
#include "veskcore/nats/NatsSubscription.h"
#include "veskcore/nats/Listener.h"
#include "veskcore/nats/PresenceRouter.h"
#include "veskcore/Reviver.h"

namespace veskcore {

// VESK on NATS: the connection to a NATS server or cluster through libnats. The library reads
// it on its own thread and reconnects without end, to any server of the cluster; where the
// library gives a connection up for good, a new one takes its place with every subscription
// restored (see Reviver). Also the graveyard of ended natsSubscriptions and closed connections,
// destroyed once the connection is closed.
//
// What the server holds of each subscription is judged by one thread of the transport's own,
// the asker: a subscription whose check the server did not answer in time is kept, unconfirmed,
// and confirmed once the server answers again; one that the server refused at a reconnection or
// while connected (at a reload of its permissions) is asked for again at every reconnection and
// every kAskAgainPeriod. Probes go out from a thread of their own, so that the control sequence
// never waits for a check.
//
// Lock order: m_checkMutex, then m_subscriptionsMutex, then the listeners' locks; m_closedMutex,
// then m_stateMutex; m_buriedMutex, m_heardMutex, m_askMutex and m_probeMutex are taken alone
// (m_closedMutex and m_askMutex also within m_checkMutex). The lister takes m_checkMutex within its own lock.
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
    natsStatus roundTrip(natsConnection* connection, int64_t timeoutMs);

    // The connection's last error, as the library keeps it.
    struct LastError {
        natsStatus status = NATS_OK;
        std::string text;
        bool operator==(const LastError&) const = default;
    };
    // The library's reader writes it whenever the server refuses something: it is read only
    // under m_checkMutex and after a round trip, when nothing of ours can be refused but
    // what the server says on its own (at a reload). Kept as m_lastRead.
    static LastError lastError(natsConnection* connection);
    LastError readLastError(natsConnection* connection);

    // What the server said of a subscription to `subject` that went out after the last error
    // was `before` and `heardBefore` refusals had been heard: one round trip, then the last
    // error; `refusal` is the server's when it refused. NoAnswer when the round trip failed,
    // with its status in `status`. Under m_checkMutex.
    enum class Verdict { Granted, Refused, NoAnswer };
    Verdict judge(natsConnection* connection, const std::string& subject, const LastError& before, uint64_t heardBefore,
                  int64_t timeoutMs, std::string& refusal, natsStatus& status);

    // Asks the server whether it lets this connection subscribe to `subject` now, with a
    // subscription of its own that is given up at once. Under m_checkMutex.
    Verdict probe(natsConnection* connection, const std::string& subject, std::string& refusal);

    // Sets what the server holds of `subscription` and tells its feed when that changed.
    // Under m_subscriptionsMutex.
    void setHold(NatsSubscription& subscription, NatsSubscription::Hold hold, const std::string& refusal = "");

    // Under m_subscriptionsMutex: the channels of the subscriptions held as `hold`, each once.
    std::vector<std::string> channelsHeld(NatsSubscription::Hold hold) const;

    // Probes each of `channels` (see probe) and sets every subscription to it that is held as
    // one of `which` from the verdict; a refused one granted now is subscribed anew, unless
    // `resent` (the library sent it again on a new connection, and the server took it). False
    // when the server stopped answering; the channels not asked then are left unconfirmed.
    // Takes m_checkMutex for each probe; on the asker's thread or the reviver's.
    bool askFor(const std::vector<std::string>& channels, std::initializer_list<NatsSubscription::Hold> which, bool resent);

    // The asker's thread: settles each reconnection, reads each refusal heard, asks again for
    // what a reload dropped,
    // confirms what waits to be confirmed, and every kAskAgainPeriod asks for what was refused.
    void runAsker();
    // After a reconnection (or a new connection): learns what the server took of the
    // subscriptions that went out again, then tells that the connection is back, unless it was
    // lost again since the `generation` of losses.
    void settle(natsConnection* connection, uint64_t generation);
    // Once a round trip comes back, the unconfirmed subscriptions are held, unless the server
    // refused something since the first of them went out: then each is asked on its own.
    void confirmUnconfirmed();
    // The sinks hear that the connection is back, unless it was lost again since `generation`.
    void restored(uint64_t generation);

    // The error handler heard the server refuse something: counts it, and has the asker read
    // it. On the library's callback thread.
    void heardRefusal(natsConnection* connection);
    // The asker reads the last refusal: a subscription that it names, by the server's id at a
    // reload or by its subject, is refused. True when a reload dropped a subscription.
    bool readRefusal();
    uint64_t refusalsHeard();
    // Whether a refusal more than `heardBefore` is heard within a while.
    bool waitForRefusal(uint64_t heardBefore);

    // The probe thread: sends the last probe that SendProbe asked for, as a request.
    void runProber();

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
    std::atomic<bool> m_stopping{false};  // the destructor has begun: no more asking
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
    LastError m_lastRead;  // guarded by m_checkMutex; as read after the last round trip
    // Set when a round trip timed out, cleared when one came back: while the server answers
    // nothing, a subscription goes out unconfirmed, without a check.
    bool m_unanswered = false;  // guarded by m_checkMutex
    // The last error and the refusals heard before the first subscription that is still
    // unconfirmed went out: while they are the same, the server refused none of those. Lost
    // when some went out unconfirmed without one (after a reconnection): each is asked alone.
    enum class Baseline { None, Kept, Lost };
    Baseline m_baselineState = Baseline::None;  // guarded by m_checkMutex
    LastError m_baseline;                       // guarded by m_checkMutex
    uint64_t m_baselineHeard = 0;               // guarded by m_checkMutex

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

    // Losses of the connection, counted as they are told, so that a settled reconnection tells
    // "restored" only while no loss came after it.
    std::mutex m_stateMutex;
    uint64_t m_losses = 0;  // guarded by m_stateMutex

    // The refusals of subscriptions that the error handler heard of.
    std::mutex m_heardMutex;
    std::condition_variable m_heardCondition;
    uint64_t m_refusalsHeard = 0;  // guarded by m_heardMutex

    std::thread m_asker;
    std::mutex m_askMutex;
    std::condition_variable m_askWake;
    bool m_askStopping = false;        // guarded by m_askMutex
    bool m_settleWanted = false;       // guarded by m_askMutex; the library reconnected
    uint64_t m_settleGeneration = 0;   // guarded by m_askMutex
    bool m_refusalWanted = false;      // guarded by m_askMutex; the error handler heard a refusal

    std::thread m_prober;
    std::mutex m_probeMutex;
    std::condition_variable m_probeWake;
    uint64_t m_probeNumber = 0;     // guarded by m_probeMutex; the probe to send, 0 for none
    bool m_probeStopping = false;   // guarded by m_probeMutex
};

}  // namespace veskcore
