/*
 * Keeps each shard channel subscribed on the cluster node that serves its slot. A channel's name
 * hashes to a slot, the ranges read last give that slot's master, and each master gets one
 * RedisSubscriber, made when a channel first needs it. Add and Remove run on the callers' threads,
 * while one router thread places channels anew when a node reports them moved or is out of reach.
 * Where both locks are needed, m_placeMutex is taken before m_mutex, and m_mutex is released
 * before a subscriber is called.
 */
#include "veskcore/redis/RedisShards.h"

#include <algorithm>
#include <charconv>

#include "veskbase/Escape.h"
#include "veskbase/StartThread.h"
#include "veskcore/redis/RedisSubscription.h"

namespace veskcore {

namespace {

constexpr int kSlots = 16384;

// CRC-16/XMODEM, as Redis Cluster hashes its keys.
uint16_t crc16(std::string_view data)
{
    // The name "123456789" gives 0x31C3, that is 12739, a handy check after a change here: a
    // result that differs from the cluster's own sends channels to the wrong nodes.
    uint16_t crc = 0;
    for (const char byte : data) {
        crc ^= static_cast<uint16_t>(static_cast<unsigned char>(byte)) << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// The node that a "MOVED <slot> <host>:<port>" names, with its slot; false for another text.
bool readMoved(std::string_view text, int& slot, RedisServer& server)
{
    // "MOVED 3999 node:6381" loses its first 6 characters, the next space is at 4, "3999" becomes
    // the slot and "node:6381" the server. Both results count only when this returns true, as the
    // slot may be written before the host turns out empty.
    if (!text.starts_with("MOVED ")) return false;
    text.remove_prefix(6);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    if (std::from_chars(text.data(), text.data() + space, slot).ec != std::errc() || slot < 0 || slot >= kSlots) return false;
    server = RedisServerOf(text.substr(space + 1));
    return !server.host.empty();
}

}  // namespace

int RedisSlotOf(std::string_view channel)
{
    // "{user}.a" and "{user}.b" both hash "user" and so share a slot. "{}x" and "a{b" are hashed
    // whole: the first tag is empty, the second never closes.
    const size_t open = channel.find('{');
    if (open != std::string_view::npos) {
        const size_t close = channel.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) channel = channel.substr(open + 1, close - open - 1);
    }
    return crc16(channel) % kSlots;
}

std::vector<RedisSlotRange> ReadClusterSlots(const redisReply* reply, const RedisServer& asked)
{
    // [[first, last, [host, port, id, ...], replica...], ...]
    std::vector<RedisSlotRange> ranges;
    // A null reply or an error yields no ranges, which readSlots takes as a sign to ask the next
    // member.
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) return ranges;
    for (size_t n = 0; n < reply->elements; ++n) {
        const redisReply* range = reply->element[n];
        if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
        const redisReply* master = range->element[2];
        if (range->element[0]->type != REDIS_REPLY_INTEGER || range->element[1]->type != REDIS_REPLY_INTEGER ||
            master->type != REDIS_REPLY_ARRAY || master->elements < 2 || master->element[1]->type != REDIS_REPLY_INTEGER)
            continue;
        RedisSlotRange slots;
        slots.first = static_cast<int>(range->element[0]->integer);
        slots.last = static_cast<int>(range->element[1]->integer);
        slots.master.host = std::string(ReplyText(master->element[0]));
        if (slots.master.host.empty()) slots.master.host = asked.host;
        slots.master.port = static_cast<int>(master->element[1]->integer);
        ranges.push_back(std::move(slots));
    }
    return ranges;
}

RedisShards::RedisShards(TransportEvents& events, const DaemonUrls& daemon) : m_events(events), m_daemon(daemon) {}

// The router goes first, since it keeps plain pointers to the subscribers while it works without
// m_mutex.
RedisShards::~RedisShards()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_router.joinable()) m_router.join();
    // Cleared by hand and without m_mutex: a node's reading thread may still be in Moved, which
    // needs that mutex and m_moved, and m_moved would be destroyed before m_nodes if this were
    // left to the members' own order.
    m_nodes.clear();  // no thread of ours is left to call them
}

bool RedisShards::Start(RedisConnection& node, std::vector<RedisServer> members, std::string& reason)
{
    RedisReply reply = node.Command({"CLUSTER", "SLOTS"}, reason);
    if (!reply) return false;
    if (reply->type == REDIS_REPLY_ERROR) {
        reason = "the daemon refused CLUSTER SLOTS: " + EscapeBusText(ReplyText(reply.get()));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots = ReadClusterSlots(reply.get(), node.Server());
        m_members = std::move(members);
    }
    if (!StartThread(m_router, &RedisShards::route, this)) {
        reason = "cannot start the thread that follows the shard channels of " + m_daemon.shown;
        return false;
    }
    return true;
}

RedisAnswer RedisShards::Add(RedisSubscription& subscription)
{
    std::lock_guard<std::mutex> lock(m_placeMutex);
    m_placed[&subscription] = nullptr;
    RedisAnswer answer = place(subscription);
    // The caller learns of the failure, so the router must not go on trying to place it.
    if (answer.outcome != RedisAnswer::Taken) m_placed.erase(&subscription);
    return answer;
}

void RedisShards::Remove(RedisSubscription& subscription)
{
    {
        std::lock_guard<std::mutex> lock(m_placeMutex);
        // Out of m_placed first, so that the router cannot subscribe it again while the nodes are
        // gone through.
        m_placed.erase(&subscription);
    }
    // A node that it left on a move may still be handing it a message.
    std::vector<RedisSubscriber*> nodes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [address, node] : m_nodes) nodes.push_back(node->subscriber.get());
    }
    // No lock is held here. This may wait for a sink to finish a message, and that sink may itself
    // call Add, which needs m_placeMutex. The pointers stay good because nodes are erased only in
    // the destructor.
    for (RedisSubscriber* node : nodes) node->Remove(subscription, subscription.ShardEvents());
}

RedisAnswer RedisShards::place(RedisSubscription& subscription)
{
    const RedisSubscriber::Entry entry = subscription.ShardEvents();
    const int slot = RedisSlotOf(entry.name);
    RedisSubscriber*& placed = m_placed[&subscription];
    RedisAnswer answer;
    // A MOVED names the node that serves the slot now: one more try goes there, and the slots
    // are read anew meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string reason;
        RedisSubscriber* node = nodeFor(slot, reason);
        if (node == nullptr) return {RedisAnswer::Failed, reason};
        // Already there, so nothing is sent. Whoever needs a new SSUBSCRIBE on the same node must
        // take the subscription out and null its entry first, as route does.
        if (node == placed) return {RedisAnswer::Taken, {}};
        if (placed != nullptr) placed->Remove(subscription, entry, false);  // it moves on, and lives
        placed = nullptr;
        answer = node->Add(subscription, {entry})[0];
        if (answer.outcome == RedisAnswer::Taken) {
            placed = node;
            return answer;
        }
        int movedSlot = 0;
        RedisServer server;
        // Any other refusal, a timeout or a lost connection goes back to the caller as it is.
        // After a third MOVED that answer is returned too, with the slots already corrected for
        // the next try.
        if (!readMoved(answer.text, movedSlot, server)) return answer;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (RedisSlotRange& range : m_slots)
            if (range.first <= movedSlot && movedSlot <= range.last) range.master = server;
        // With 0-5460 on A, a MOVED for slot 3999 to B turns the whole range to B and adds
        // 3999-3999 on B. The lock ends with this turn of the loop, before nodeFor takes it again.
        m_slots.push_back({movedSlot, movedSlot, server});  // for a slot that no range had
    }
    return answer;
}

RedisSubscriber* RedisShards::nodeFor(int slot, std::string& reason)
{
    RedisServer server;
    bool served = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The last range read that covers it: a MOVED's adds one behind the others.
        for (auto range = m_slots.rbegin(); range != m_slots.rend() && !served; ++range) {
            if (range->first > slot || slot > range->last) continue;
            server = range->master;
            served = true;
        }
        if (!served) {
            reason = "no node of " + m_daemon.shown + " serves slot " + std::to_string(slot) + " of the cluster";
            return nullptr;
        }
        const auto it = m_nodes.find(server.Shown());
        if (it != m_nodes.end()) return it->second->subscriber.get();
    }
    // The first channel of a node: its connection is made without the lock, which a node's
    // reading thread may wait for.
    auto node = std::make_unique<Node>();
    // The subscriber keeps a reference to this copy, so both live in one Node on the heap, and the
    // copy, declared first, is destroyed last.
    node->daemon = m_daemon;
    node->daemon.urls = {"redis://" + server.Shown()};
    node->daemon.shown = std::string("redis://") + (m_daemon.userInfo.user.empty() && m_daemon.userInfo.password.empty() &&
                                                            m_daemon.userInfo.token.empty()
                                                        ? ""
                                                        : "***@") +
                         server.Shown() + " (shard channels)";
    // Passing `this` makes the subscriber report moved channels here and keep its outages from
    // m_events.
    node->subscriber = std::make_unique<RedisSubscriber>(m_events, node->daemon, this);
    if (!node->subscriber->Start({server}, reason)) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the holder of m_placeMutex makes nodes: none came meanwhile.
    RedisSubscriber* subscriber = node->subscriber.get();
    m_nodes.emplace(server.Shown(), std::move(node));
    return subscriber;
}

// Asks the known members first, then masters known only from the ranges. The list is copied so
// that no lock is held while connecting. When nobody answers, the old ranges stay in use.
bool RedisShards::readSlots()
{
    std::vector<RedisServer> members;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        members = m_members;
        for (const RedisSlotRange& range : m_slots)
            if (std::find(members.begin(), members.end(), range.master) == members.end()) members.push_back(range.master);
    }
    for (const RedisServer& member : members) {
        std::string reason;
        std::unique_ptr<RedisConnection> connection =
            RedisConnection::Open(member, m_daemon, RedisConnection::Waiting::Bounded, reason);
        if (!connection) continue;
        RedisReply reply = connection->Command({"CLUSTER", "SLOTS"}, reason);
        std::vector<RedisSlotRange> slots = ReadClusterSlots(reply.get(), member);
        if (slots.empty()) continue;  // a node that left the cluster, or one without slots yet
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots = std::move(slots);
        return true;
    }
    return false;
}

// Called with the subscriber's own lock held, so it only notes the name: placing the channel here
// would call back into that subscriber and deadlock.
void RedisShards::Moved(const std::string& channel)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_moved.insert(channel);
    }
    m_wake.notify_all();
}

void RedisShards::route()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // A timeout also goes on below, with `moved` empty: that is the periodic look for stranded
        // subscriptions.
        m_wake.wait_for(lock, kAskAgainPeriod, [this] { return m_stopping || !m_moved.empty(); });
        if (m_stopping) return;
        std::set<std::string> moved = std::move(m_moved);
        m_moved.clear();
        std::vector<RedisSubscriber*> down;
        for (const auto& [address, node] : m_nodes) down.push_back(node->subscriber.get());
        // Connected takes each subscriber's lock, and place takes m_placeMutex before m_mutex, so
        // m_mutex has to be free for both.
        lock.unlock();
        std::erase_if(down, [](RedisSubscriber* node) { return node->Connected(); });
        {
            std::lock_guard<std::mutex> placing(m_placeMutex);
            // Those that no node holds, or one out of reach (another may serve their slots now).
            const bool anyStranded = std::any_of(m_placed.begin(), m_placed.end(), [&](const auto& placed) {
                return placed.second == nullptr || std::find(down.begin(), down.end(), placed.second) != down.end();
            });
            if (!moved.empty() || anyStranded) {
                readSlots();
                for (auto& [subscription, node] : m_placed) {
                    const bool wanted = node == nullptr || moved.contains(subscription->ShardEvents().name) ||
                                        std::find(down.begin(), down.end(), node) != down.end();
                    if (!wanted) continue;
                    // A node that dropped it left it: it is subscribed there again when the slot is still its.
                    if (node != nullptr && moved.contains(subscription->ShardEvents().name)) {
                        // Without this, place would find the subscription on the same node and
                        // send nothing. It does not wait for a message in hand, whose sink may be
                        // waiting for m_placeMutex, held here.
                        node->Remove(*subscription, subscription->ShardEvents(), false);
                        node = nullptr;
                    }
                    // The answer can be dropped: one that fails keeps null or its unreachable
                    // node, and so counts as stranded in the next round.
                    place(*subscription);
                }
            }
        }
        lock.lock();
    }
}

}  // namespace veskcore
