/*
 * Holds the subscriptions of one connection and shares them among many subscribers. Each name has
 * a list of targets in a registry, and each SUBSCRIBE sent adds an entry to m_awaited, which the
 * replies then answer in order. One thread reads the connection, hands messages on with no lock
 * held and settles the answers. When the connection ends, that thread fails the waiting calls,
 * wakes the reviver and exits; revive then connects anew, subscribes everything in the registries
 * again and starts the next reading thread. A further thread asks again for refused names. m_mutex
 * guards the registries, the queue and the sending.
 */
#include "veskcore/redis/RedisSubscriber.h"

#include <algorithm>
#include <chrono>

#include "veskbase/Escape.h"
#include "veskbase/StartThread.h"
#include "veskbase/redis/RedisChannelName.h"
#include "veskcore/redis/RedisPushReader.h"
#include "veskcore/redis/RedisSubscription.h"

namespace veskcore {

namespace {

constexpr std::chrono::milliseconds kAnswerTimeout{2000};

}  // namespace

RedisSubscriber::RedisSubscriber(TransportEvents& events, const DaemonUrls& daemon, RedisShardMoves* moves)
    : m_events(events), m_daemon(daemon), m_moves(moves)
{
}

bool RedisSubscriber::Connected()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

void RedisSubscriber::lost()
{
    // A node's loss is told by its reviver, and its shard channels go where their slots are
    // served (RedisShards).
    if (m_moves == nullptr) m_events.ConnectionLost();
}

void RedisSubscriber::restored()
{
    if (m_moves == nullptr) m_events.ConnectionRestored();
}

// Called under m_mutex. A name that is gone from the registry is one we left ourselves, so the
// node's confirmation of our own SUNSUBSCRIBE moves nothing.
void RedisSubscriber::moved(const std::string& name)
{
    if (m_shards.registry.contains(name)) m_moves->Moved(name);
}

RedisSubscriber::~RedisSubscriber()
{
    m_reviver.Stop();  // no connection takes the present one's place from here on
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the shutdown becomes visible, so that the reading thread takes the end of its
        // connection for a stop and not for a loss to be told and revived.
        m_stopping = true;
        if (m_connection) m_connection->Shutdown();
    }
    m_askWake.notify_all();
    if (m_asker.joinable()) m_asker.join();
    if (m_reader.joinable()) m_reader.join();
}

// A failure after the first thread has started leaves that thread running; the destructor ends it,
// which is why it checks each thread before joining.
bool RedisSubscriber::Start(std::vector<RedisServer> servers, std::string& error)
{
    std::string reason;
    std::unique_ptr<RedisConnection> connection =
        RedisConnection::OpenAny(servers, m_daemon, RedisConnection::Waiting::Forever, reason);
    if (!connection) {
        error = "cannot connect to " + m_daemon.shown + ": " + Scrub(reason, m_daemon.secrets);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_servers = std::move(servers);
        m_connection = std::move(connection);
        m_connected = true;
    }
    if (!StartThread(m_reader, &RedisSubscriber::read, this, m_connection.get())) {
        error = "cannot start the thread that reads the subscriptions from " + m_daemon.shown;
        return false;
    }
    if (!m_reviver.Start(m_daemon.shown, [this](std::string& why) { return revive(why); })) {
        error = "cannot start the thread that restores the connection to " + m_daemon.shown;
        return false;
    }
    if (!StartThread(m_asker, &RedisSubscriber::askAgain, this)) {
        error = "cannot start the thread that asks again for refused subscriptions on " + m_daemon.shown;
        return false;
    }
    return true;
}

void RedisSubscriber::Learn(const std::vector<RedisServer>& servers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const RedisServer& server : servers)
        if (std::find(m_servers.begin(), m_servers.end(), server) == m_servers.end()) m_servers.push_back(server);
}

// A copy, so that revive can try the servers one after another without holding the lock.
std::vector<RedisServer> RedisSubscriber::Servers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_servers;
}

RedisSubscriber::Family& RedisSubscriber::familyOf(const Entry& entry)
{
    // The role decides before the name does: a shard channel whose name looks like a pattern is
    // still a shard channel. Add and Remove must come to the same family for an entry.
    if (entry.role == RedisRole::ShardEvents) return m_shards;
    return IsRedisPattern(entry.name) ? m_patterns : m_channels;
}

RedisSubscriber::Family* RedisSubscriber::familyOfPush(std::string_view kind, std::string_view bare)
{
    // "smessage" is the prefix "s" and the bare "message", 1 + 7 = 8 characters. The length check
    // keeps "unsubscribe" out: it ends with "subscribe" and starts with an empty prefix, but 11 is
    // not 0 + 9.
    for (Family* family : {&m_channels, &m_patterns, &m_shards})
        if (kind.size() == family->push.size() + bare.size() && kind.starts_with(family->push) && kind.ends_with(bare))
            return family;
    return nullptr;
}

// Called under m_mutex, together with the push to m_awaited, so that the queue has the order in
// which the commands went out.
void RedisSubscriber::send(const Family& family, std::string_view command, std::string_view name)
{
    m_connection->Send({std::string(family.command) + std::string(command), name});
}

std::vector<RedisAnswer> RedisSubscriber::Add(RedisSubscription& subscription, const std::vector<Entry>& entries)
{
    // Sized once and never grown, because m_awaited holds pointers to its elements.
    std::vector<RedisAnswer> answers(entries.size());
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_connected) {
        for (RedisAnswer& answer : answers) answer = {RedisAnswer::Failed, "the connection is down"};
        return answers;
    }
    const uint64_t generation = m_generation;
    for (size_t n = 0; n < entries.size(); ++n) {
        Family& family = familyOf(entries[n]);
        // Registered before the command is sent, so that a message right behind the confirmation
        // finds its target.
        family.registry[entries[n].name].push_back({&subscription, entries[n].role});
        send(family, "SUBSCRIBE", entries[n].name);
        m_awaited.push_back({Awaited::Adding, &answers[n], &family, entries[n].name});
    }
    // A sink called from the reading thread may add subscriptions. Waiting there would be waiting
    // for itself, so it reads the answers on its own.
    if (std::this_thread::get_id() == m_readerId)
        readAnswers(lock, answers);
    else
        m_answered.wait_for(lock, kAnswerTimeout, [&] {
            return m_generation != generation ||
                   std::none_of(answers.begin(), answers.end(), [](const RedisAnswer& a) { return a.outcome == RedisAnswer::Waiting; });
        });
    // The answers die with this call, but the entries must stay in the queue: taking one out would
    // match each later reply to the wrong request.
    for (Awaited& awaited : m_awaited)  // an answer that comes after all finds no one waiting
        if (awaited.answer >= answers.data() && awaited.answer < answers.data() + answers.size()) awaited.answer = nullptr;
    for (size_t n = 0; n < entries.size(); ++n) {
        RedisAnswer& answer = answers[n];
        if (answer.outcome == RedisAnswer::Waiting)
            answer = {RedisAnswer::Failed,
                      "the daemon did not answer within " + std::to_string(kAnswerTimeout.count()) + " ms"};
        // Each entry stands alone: those taken stay subscribed although others were refused, and
        // only the failed ones are taken out of the registry again.
        if (answer.outcome == RedisAnswer::Taken) continue;
        Registry& registry = familyOf(entries[n]).registry;
        const auto it = registry.find(entries[n].name);
        std::erase(it->second, Target{&subscription, entries[n].role});
        if (it->second.empty()) registry.erase(it);
    }
    return answers;
}

void RedisSubscriber::Remove(RedisSubscription& subscription, const Entry& entry, bool waits)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Family& family = familyOf(entry);
    const auto it = family.registry.find(entry.name);
    if (it != family.registry.end()) {
        std::erase(it->second, Target{&subscription, entry.role});
        // Only the last target of a name unsubscribes it from the daemon. No entry goes into
        // m_awaited for this, as read does not match "unsubscribe" replies against the queue.
        if (it->second.empty()) {
            family.registry.erase(it);
            family.refused.erase(entry.name);
            if (m_connected) send(family, "UNSUBSCRIBE", entry.name);
        }
    }
    // Once this returns, deliver can no longer be calling the subscription, and later messages do
    // not find it. The reading thread itself must not wait, for it would wait for the message it
    // is handing on.
    if (waits && std::this_thread::get_id() != m_readerId)
        m_idle.wait(lock, [this] { return !m_delivering; });  // the message in hand may be for it
}

std::string RedisSubscriber::lostText() const
{
    return "the connection to " + m_daemon.shown + " was lost before the daemon answered";
}

// Called under m_mutex. An error reply carries no name, so the oldest request is taken as the one
// answered, which holds because Redis replies to a connection's commands in order.
void RedisSubscriber::answer(RedisAnswer::Outcome outcome, std::string_view name, std::string_view text, bool& restored)
{
    if (m_awaited.empty()) return;  // not ours to match: nothing is waiting
    Awaited awaited = std::move(m_awaited.front());
    // Done for each kind of request: a new subscriber's success also tells the older targets of
    // that name that an earlier refusal is over.
    if (outcome == RedisAnswer::Taken) taken(*awaited.family, name);
    m_awaited.pop_front();
    switch (awaited.kind) {
    case Awaited::Adding:
        if (awaited.answer == nullptr) return;
        *awaited.answer = {outcome, std::string(text)};
        m_answered.notify_all();
        return;
    case Awaited::Restoring:
        // A refusal goes to the subscriptions before the connection counts as restored: none
        // of them is told that it is watched in between.
        if (outcome == RedisAnswer::Refused) refused(*awaited.family, awaited.name, text);
        // The caller reports the restoration after it has released the lock. With two channels and
        // a pattern to restore, the counter goes from 3 to 0 and the third answer sets the flag.
        if (--m_restoring == 0) restored = true;
        return;
    case Awaited::Asking:
        if (outcome == RedisAnswer::Refused) refused(*awaited.family, awaited.name, text);
        --m_asking;
        return;
    }
}

void RedisSubscriber::refused(Family& family, const std::string& name, std::string_view text)
{
    const auto it = family.registry.find(name);
    if (it == family.registry.end()) return;  // it ended meanwhile
    if (m_moves != nullptr) {
        // Another node serves the slot now, or it is on its way there.
        for (std::string_view elsewhere : {"MOVED ", "ASK ", "TRYAGAIN", "CLUSTERDOWN"})
            if (text.starts_with(elsewhere)) return moved(name);
    }
    const std::string refusal = EscapeBusText(std::string(text) + " (" + std::string(family.command) + "SUBSCRIBE " + name + ")");
    // An entry here is also what makes askAgain try the name again. The text told last is kept so
    // that the same refusal in the next round stays silent, while a different one is told.
    std::string& told = family.refused[name];
    if (told == refusal) return;
    told = refusal;
    // Its publishers' states are asked for again too, but their loss is the publishers' silence.
    for (const Target& target : it->second)
        if (target.role != RedisRole::PublisherStates) target.subscription->Held(target.role, false, refusal);
}

void RedisSubscriber::taken(Family& family, std::string_view name)
{
    // Confirmations of names that were never refused end here, and no subscription is told
    // anything.
    const auto refusal = family.refused.find(name);
    if (refusal == family.refused.end()) return;
    family.refused.erase(refusal);
    const auto it = family.registry.find(name);
    if (it == family.registry.end()) return;
    for (const Target& target : it->second)
        if (target.role != RedisRole::PublisherStates) target.subscription->Held(target.role, true, {});
}

void RedisSubscriber::askAgain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait returns false on a timeout, which starts a round, and true when stopping, which
    // ends the thread.
    while (!m_askWake.wait_for(lock, kAskAgainPeriod, [this] { return m_stopping; })) {
        // A reconnection asks for them all anyway, and one round at a time is enough.
        if (!m_connected || m_restoring != 0 || m_asking != 0) continue;
        for (Family* family : {&m_channels, &m_patterns, &m_shards}) {
            for (const auto& [name, refusal] : family->refused) {
                send(*family, "SUBSCRIBE", name);
                // Nobody waits for these answers; refused and taken tell the subscriptions. With
                // three refused names m_asking becomes 3, and no new round starts until all three
                // are answered or the connection is lost.
                m_awaited.push_back({Awaited::Asking, nullptr, family, name});
                ++m_asking;
            }
        }
    }
}

bool RedisSubscriber::collect(const RedisPush& push)
{
    // ["message", channel, payload], ["smessage", channel, payload] or ["pmessage", pattern, channel, payload]
    const Family* family = familyOfPush(push.elements[0], "message");
    const auto it = family->registry.find(push.elements[1]);
    if (it == family->registry.end()) return false;  // one that ended while its message was on the way
    // A copy, made under the lock, since sinks and other threads may change the registry while the
    // message is being delivered.
    m_handing = it->second;
    m_delivering = true;
    return true;
}

void RedisSubscriber::deliver(size_t unread)
{
    // The texts are read from m_inHand for each target anew: if one sink calls Add, readAnswers
    // moves them to its own copies, and the next target has to get those.
    for (const Target& target : m_handing) target.subscription->Hear(target.role, m_inHand.channel, m_inHand.payload, unread);
}

bool RedisSubscriber::next(RedisPush& push, std::string& reason)
{
    if (m_kept.empty()) return m_pushReader->Next(push, reason);
    // Messages set aside during a sink's Add come before anything newer from the socket. m_taken
    // owns the texts that `push` points to until the next call. The error text is not copied, as
    // errors are never set aside.
    m_taken = std::move(m_kept.front());
    m_kept.pop_front();
    push = RedisPush{};
    push.kind = m_taken.kind;
    push.count = m_taken.count;
    for (size_t n = 0; n < RedisPush::kMostElements; ++n) push.elements[n] = m_taken.elements[n];
    return true;
}

void RedisSubscriber::readAnswers(std::unique_lock<std::mutex>& lock, std::vector<RedisAnswer>& answers)
{
    // The reader's buffer may move under the message in hand: it is kept apart first.
    m_inHand.keptChannel.assign(m_inHand.channel);
    m_inHand.keptPayload.assign(m_inHand.payload);
    m_inHand.channel = m_inHand.keptChannel;
    m_inHand.payload = m_inHand.keptPayload;
    while (std::any_of(answers.begin(), answers.end(), [](const RedisAnswer& a) { return a.outcome == RedisAnswer::Waiting; })) {
        // The lock is free during the blocking read. The reader itself needs none, for only the
        // reading thread uses it and this runs on that thread.
        lock.unlock();
        RedisPush push;
        std::string reason;
        const bool received = m_pushReader->Next(push, reason);
        lock.lock();
        if (!received) {  // the reading thread finds the connection lost once the sink's call returns
            for (RedisAnswer& waiting : answers)
                if (waiting.outcome == RedisAnswer::Waiting) waiting = {RedisAnswer::Failed, lostText()};
            return;
        }
        const std::string_view kind = push.kind == RedisPush::Array ? push.elements[0] : std::string_view();
        bool restored = false;
        if (push.kind == RedisPush::Error) {
            answer(RedisAnswer::Refused, {}, push.error, restored);
        } else if (familyOfPush(kind, "subscribe") != nullptr && push.count >= 2) {
            answer(RedisAnswer::Taken, push.elements[1], {}, restored);
        } else {
            // Copied into strings, because the views in `push` end with the next read. It cannot
            // be delivered now, in the middle of another message, so next returns it later in its
            // order.
            Kept kept{{}, push.kind, push.count};
            for (size_t n = 0; n < RedisPush::kMostElements; ++n) kept.elements[n] = push.elements[n];
            m_kept.push_back(std::move(kept));
        }
        if (restored) {
            lock.unlock();
            this->restored();
            lock.lock();
        }
    }
}

void RedisSubscriber::read(RedisConnection* connection)
{
    m_pushReader = std::make_unique<RedisPushReader>(connection->Fd());
    m_kept.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Lets Add and Remove recognise a call that comes from a sink on this thread.
        m_readerId = std::this_thread::get_id();
    }
    for (;;) {
        std::string reason;
        RedisPush push;
        const bool received = next(push, reason);
        bool restored = false;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!received) {
            if (m_stopping) return;
            m_connected = false;
            ++m_generation;
            for (Awaited& awaited : m_awaited)
                if (awaited.answer != nullptr) *awaited.answer = {RedisAnswer::Failed, lostText()};
            // The old connection will answer none of these. Left in the queue they would be
            // matched with the new connection's replies, and counters above zero would keep
            // askAgain idle.
            m_awaited.clear();
            m_restoring = 0;
            m_asking = 0;
            m_answered.notify_all();
            lock.unlock();
            lost();
            // Called without the lock and as the last step: revive joins this thread, so it has to
            // return and not wait for the new connection.
            m_reviver.Revive(Scrub(reason, m_daemon.secrets));
            return;
        }
        if (push.kind == RedisPush::Error) {
            answer(RedisAnswer::Refused, {}, push.error, restored);
        } else if (push.kind == RedisPush::Array && push.count >= 3) {
            const std::string_view kind = push.elements[0];
            if (familyOfPush(kind, "message") != nullptr && collect(push)) {
                // Handed on with no lock held, so that a sink may do as it pleases; Remove
                // waits for the message in hand.
                const bool pattern = push.count == 4;
                // In ["pmessage", pattern, channel, payload] the channel is element 2 and the
                // payload 3, one further than in a plain message. The pattern was only needed to
                // find the targets.
                m_inHand.channel = push.elements[pattern ? 2 : 1];
                m_inHand.payload = push.elements[pattern ? 3 : 2];
                lock.unlock();
                deliver(m_pushReader->Unread());
                lock.lock();
                m_delivering = false;
                m_idle.notify_all();
            } else if (familyOfPush(kind, "subscribe") != nullptr) {
                answer(RedisAnswer::Taken, push.elements[1], {}, restored);
            } else if (kind == "sunsubscribe" && m_moves != nullptr) {
                // Not ours, when the registry still has it: the node gave its slot away.
                moved(std::string(push.elements[1]));
            }
        }
        lock.unlock();
        // Told after unlocking, so that the receiver may call back into this class.
        if (restored) this->restored();
    }
}

bool RedisSubscriber::revive(std::string& reason)
{
    std::unique_ptr<RedisConnection> fresh =
        RedisConnection::OpenAny(Servers(), m_daemon, RedisConnection::Waiting::Forever, reason);
    if (!fresh) {
        reason = Scrub(reason, m_daemon.secrets);
        return false;
    }
    // It has to be over before m_connection is replaced, because it reads from the old one, and
    // before m_reader can take a new thread.
    if (m_reader.joinable()) m_reader.join();  // the old connection's reader has seen it end
    size_t restorations = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = std::move(fresh);
        for (Family* family : {&m_channels, &m_patterns, &m_shards}) {
            for (const auto& [name, targets] : family->registry) {
                send(*family, "SUBSCRIBE", name);
                // Queued before the reading thread starts and before an Add can get in, so the
                // restorations are the first requests the new connection answers.
                m_awaited.push_back({Awaited::Restoring, nullptr, family, name});
                ++restorations;
            }
        }
        m_restoring = restorations;
        m_connected = true;
    }
    if (!StartThread(m_reader, &RedisSubscriber::read, this, m_connection.get())) {
        reason = "cannot start the thread that reads the subscriptions";
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
        return false;
    }
    // With no names there is no answer to wait for; otherwise the reading thread tells it after
    // the last one.
    if (restorations == 0) restored();
    return true;
}

}  // namespace veskcore
