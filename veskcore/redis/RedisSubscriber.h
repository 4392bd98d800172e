#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veskbase/DaemonUrl.h"
#include "veskcore/Transport.h"
#include "veskcore/Reviver.h"
#include "veskbase/redis/RedisConnection.h"
#include "veskcore/redis/RedisPushReader.h"

namespace veskcore {

class RedisSubscription;

// Where the subscriber connection to one node of a Redis Cluster, which holds shard channels
// only, sends those of its channels that the node no longer serves: the node refused one as
// another's (MOVED), or dropped it when its slot moved. Any of the subscriber's threads,
// under its lock: it only takes note.
class RedisShardMoves {
public:
    virtual void Moved(const std::string& channel) = 0;

protected:
    ~RedisShardMoves() = default;
};

// What a subscription on the subscriber connection is for: a channel's events (published, or
// published to its shard) or its publishers' states.
enum class RedisRole { Events, ShardEvents, PublisherStates };

// What the daemon said to one SUBSCRIBE or PSUBSCRIBE.
struct RedisAnswer {
    enum Outcome { Waiting, Taken, Refused, Failed } outcome = Waiting;
    std::string text;  // the daemon's refusal, or why there is no answer
};

// The connection on which every subscription of the process is made. In RESP2 a subscribed
// connection takes nothing but (un)subscriptions, so it is a connection of its own: a thread
// of ours reads it without pause, straight from the socket (RedisPushReader), hands every message to the subscriptions that cover it, and
// matches each confirmation or refusal to the command that it answers (the daemon answers in
// order). When it breaks, a new one takes its place with every subscription made again, and
// the connection counts as restored once the daemon answered them all. One that the daemon
// refused there (its permissions changed: Redis drops a subscribed client whose channels it no
// longer allows, so a refusal while connected comes as one at the reconnection) stays in the
// registry, its subscriptions hear that it is not held, and it is asked for again at every
// reconnection and every kAskAgainPeriod until the daemon takes it.
//
// Other threads only write commands to the socket (RedisConnection::Send), under m_mutex, which
// also guards the registry. A message is handed on with no lock held, and Remove waits for the
// one in hand: once it returns, no message reaches that subscription. A sink may subscribe
// inside its call, on the reading thread: that Add reads the answers itself, and keeps the
// messages that come meanwhile for after the call, in order.
class RedisSubscriber {
public:
    // With `moves`, the connection is one node's for shard channels: its loss and return are
    // not the connection's, which `events` hears of.
    RedisSubscriber(TransportEvents& events, const DaemonUrls& daemon, RedisShardMoves* moves = nullptr);
    ~RedisSubscriber();  // closes the connection
    RedisSubscriber(const RedisSubscriber&) = delete;
    RedisSubscriber& operator=(const RedisSubscriber&) = delete;

    // Connects to the first of `servers` that lets us in and starts reading; false, with `error`.
    bool Start(std::vector<RedisServer> servers, std::string& error);

    // Servers to try too when the connection must be made anew (the members of a cluster).
    void Learn(const std::vector<RedisServer>& servers);
    // Those of VESK_DAEMON and those learned, in that order.
    std::vector<RedisServer> Servers();

    // One subscription to make: `name` (a pattern is PSUBSCRIBEd, a shard channel
    // SSUBSCRIBEd) for `subscription`'s `role`.
    struct Entry {
        std::string name;
        RedisRole role;
    };
    // Makes each of `entries` for `subscription`, all in one go, and waits for the daemon's
    // answers (up to a round-trip timeout); an entry that was not taken is out of the registry
    // again.
    std::vector<RedisAnswer> Add(RedisSubscription& subscription, const std::vector<Entry>& entries);

    // Whether the connection is up.
    bool Connected();

    // Takes `subscription`'s `role` on `name` out; the last one out unsubscribes on the daemon.
    // It then waits for the message in hand, which may be for it, unless `waits` is false (a
    // subscription that moves on, and lives) or it runs on the reading thread (a subscription
    // that failed inside a sink's call, where the message in hand is another's).
    void Remove(RedisSubscription& subscription, const Entry& entry, bool waits = true);

private:
    struct Target {
        RedisSubscription* subscription;
        RedisRole role;
        bool operator==(const Target&) const = default;
    };
    using Registry = std::map<std::string, std::vector<Target>, std::less<>>;

    // One family of subscriptions on the daemon, each with names of its own: channels,
    // patterns or shard channels.
    struct Family {
        std::string_view command;  // before SUBSCRIBE and UNSUBSCRIBE: "", "P" or "S"
        std::string_view push;     // before the kinds of its pushes: "", "p" or "s"
        Registry registry;
        // The names of the registry that the daemon refused, with its refusal as their
        // subscriptions heard it (escaped).
        std::map<std::string, std::string, std::less<>> refused;
    };

    // A command whose answer has not come yet: an Add's, with its answer (null once the Add
    // gave up waiting), or a restoration's.
    struct Awaited {
        enum Kind { Adding, Restoring, Asking } kind;
        RedisAnswer* answer;  // an Add's
        Family* family;       // a restoration's or a renewed request's, with its name
        std::string name;
    };

    Family& familyOf(const Entry& entry);
    // The family whose pushes are of `kind` ("message", "psubscribe" ...) less `bare`; null
    // for another kind.
    Family* familyOfPush(std::string_view kind, std::string_view bare);
    void send(const Family& family, std::string_view command, std::string_view name);  // under m_mutex
    void read(RedisConnection* connection);                       // the reading thread
    // The daemon's answer to the command sent first of those waiting: a confirmation of
    // `name`, or a refusal with its text. Under m_mutex.
    void answer(RedisAnswer::Outcome outcome, std::string_view name, std::string_view text, bool& restored);
    // What the daemon said of a subscription that the registry holds: every subscription to
    // its events hears it when that changes. Under m_mutex.
    void refused(Family& family, const std::string& name, std::string_view text);
    void taken(Family& family, std::string_view name);
    void askAgain();  // the asking thread: the refused subscriptions, every kAskAgainPeriod
    // The next reply: one kept while an Add read on the reading thread, else the socket's.
    bool next(RedisPush& push, std::string& reason);
    // Takes the targets of a message in hand, under m_mutex; false when it has none.
    bool collect(const RedisPush& push);
    void deliver(size_t unread);  // the message in hand to the targets taken, no lock held
    // Add's wait on the reading thread itself, inside a sink's call: under m_mutex, released
    // while it reads.
    void readAnswers(std::unique_lock<std::mutex>& lock, std::vector<RedisAnswer>& answers);
    bool revive(std::string& reason);  // the reviver's thread: a new connection, every subscription on it
    // What the connection's loss and return are told as; no lock held.
    void lost();
    void restored();
    // A shard channel that the node no longer serves: its subscriptions are not held until
    // they are subscribed where it is served. Under m_mutex.
    void moved(const std::string& name);
    std::string lostText() const;

    TransportEvents& m_events;
    const DaemonUrls& m_daemon;
    RedisShardMoves* const m_moves;
    Reviver m_reviver;
    std::thread m_reader;  // the present connection's reader; set by Start and the reviver only
    std::thread m_asker;   // set by Start only

    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::unique_ptr<RedisConnection> m_connection;  // guarded by m_mutex; replaced by the reviver only
    std::vector<RedisServer> m_servers;             // guarded by m_mutex
    bool m_connected = false;                       // guarded by m_mutex
    bool m_stopping = false;                        // guarded by m_mutex
    uint64_t m_generation = 0;                      // connections lost so far; guarded by m_mutex
    Family m_channels{"", "", {}, {}};              // guarded by m_mutex
    Family m_patterns{"P", "p", {}, {}};            // guarded by m_mutex
    Family m_shards{"S", "s", {}, {}};              // guarded by m_mutex
    std::deque<Awaited> m_awaited;                  // guarded by m_mutex, in the order sent
    size_t m_restoring = 0;                         // restorations not answered yet; guarded by m_mutex
    size_t m_asking = 0;                            // renewed requests not answered yet; guarded by m_mutex
    std::condition_variable m_askWake;              // m_stopping went true
    bool m_delivering = false;                      // a message is in hand; guarded by m_mutex
    std::condition_variable m_idle;                 // m_delivering went false
    std::thread::id m_readerId;                     // the reading thread's; guarded by m_mutex

    // The reading thread's alone.
    std::unique_ptr<RedisPushReader> m_pushReader;  // the present connection's
    std::vector<Target> m_handing;                  // the targets of the message in hand, taken under m_mutex
    struct InHand {
        std::string_view channel;
        std::string_view payload;
        std::string keptChannel;  // where they point once the reader's buffer may move
        std::string keptPayload;
    } m_inHand;
    // A reply read by an Add on the reading thread, kept for after the sink's call: a message,
    // or what no one waits for.
    struct Kept {
        std::string elements[RedisPush::kMostElements];
        RedisPush::Kind kind;
        size_t count;
    };
    std::deque<Kept> m_kept;
    Kept m_taken;  // the kept reply being read, where the RedisPush of next points
};

}  // namespace veskcore
