#include "veskcore/redis/RedisTransport.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "veskbase/Convention.h"
#include "veskbase/Escape.h"
#include "veskcore/redis/RedisChannelList.h"
#include "veskbase/StartThread.h"
#include "veskbase/redis/RedisChannelName.h"
#include "veskbase/redis/RedisSettings.h"
#include "veskcore/redis/RedisSubscription.h"

namespace veskcore {

namespace {

std::vector<RedisServer> serversOf(const DaemonUrls& daemon)
{
    std::vector<RedisServer> servers;
    for (const std::string& url : daemon.urls) servers.push_back(RedisServerOf(url));
    return servers;
}

// The daemon's refusal in `reply`, naming the command it refused: Redis's NOPERM names none.
std::string refusalOf(const redisReply* reply, std::string_view command)
{
    return std::string(ReplyText(reply)) + " (" + std::string(command) + ")";
}

bool isError(const redisReply* reply)
{
    return reply->type == REDIS_REPLY_ERROR;
}

}  // namespace

std::unique_ptr<Transport> RedisTransport::Connect(TransportEvents& events, DaemonUrls daemon, std::string& error)
{
    std::unique_ptr<RedisTransport> transport(new (std::nothrow) RedisTransport(events, std::move(daemon)));
    if (!transport) {
        error = "out of memory for the connection";
        return nullptr;
    }
    if (!transport->connect(error)) return nullptr;
    return transport;
}

RedisTransport::RedisTransport(TransportEvents& events, DaemonUrls daemon)
    : m_events(events),
      m_daemon(std::move(daemon)),
      m_servers(serversOf(m_daemon)),
      m_shards(events, m_daemon),
      m_subscriber(events, m_daemon)
{
}

RedisTransport::~RedisTransport()
{
    {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        m_stopping = true;
    }
    m_probeWanted.notify_all();
    if (m_prober.joinable()) m_prober.join();
}

bool RedisTransport::connect(std::string& error)
{
    if (!CheckRedisSettings(error)) return false;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_commands = RedisConnection::OpenAny(m_servers, m_daemon, RedisConnection::Waiting::Bounded, reason);
    }
    if (!m_commands) {
        error = "cannot connect to " + m_daemon.shown + ": " + Scrub(reason, m_daemon.secrets);
        return false;
    }
    if (!m_subscriber.Start(m_servers, error)) return false;
    learnClusterMembers();
    if (!StartThread(m_prober, &RedisTransport::probe, this)) {
        error = "cannot start the thread that probes for publishers on " + m_daemon.shown;
        return false;
    }
    return true;
}

bool RedisTransport::CheckChannelName(const std::string& name, bool subscribing, std::string& reason) const
{
    return CheckRedisChannelName(name, subscribing, reason);
}

SubscribeOutcome RedisTransport::Subscribe(const std::string& name, ChannelFeed& feed)
{
    SubscribeOutcome outcome;
    auto subscription = std::make_unique<RedisSubscription>(m_subscriber, name, feed);
    const RedisSubscriber::Entry states = subscription->PublisherStates();
    const RedisSubscriber::Entry events = subscription->Events();
    const RedisSubscriber::Entry shardEvents = subscription->ShardEvents();
    // A pattern has no shard: Redis matches no pattern against shard channels.
    const bool sharded = m_shardsOffered && !IsRedisPattern(name);
    // In a Redis Cluster the node that serves the channel's slot holds it in its shard: that
    // goes first, so that the events come once Subscribe returns, as they do elsewhere.
    RedisAnswer shardAnswer;
    if (sharded && m_cluster) {
        shardAnswer = m_shards.Add(*subscription);
        if (shardAnswer.outcome == RedisAnswer::Taken) subscription->KeepShardEvents(&m_shards);
    }
    std::vector<RedisSubscriber::Entry> entries = {states, events};
    if (sharded && !m_cluster) entries.push_back(shardEvents);
    std::vector<RedisAnswer> answers = m_subscriber.Add(*subscription, entries);
    if (sharded && m_cluster) answers.push_back(shardAnswer);
    const std::string shownName = EscapeBusText(name);
    const auto failure = [&](const RedisAnswer& answer, std::string_view verb) {
        if (answer.outcome == RedisAnswer::Refused)
            return "subscription to '" + shownName + "' refused by the daemon: " +
                   EscapeBusText(answer.text + " (" + std::string(verb) + " " + name + ")");
        return "cannot subscribe to '" + shownName + "' on " + m_daemon.shown + ": " + answer.text;
    };
    const RedisAnswer& eventsAnswer = answers[1];
    if (eventsAnswer.outcome != RedisAnswer::Taken) {
        outcome.error = failure(eventsAnswer, IsRedisPattern(name) ? "PSUBSCRIBE" : "SUBSCRIBE");
    } else if (sharded && answers[2].outcome == RedisAnswer::Taken) {
        subscription->KeepShardEvents(m_cluster ? &m_shards : nullptr);
    } else if (sharded && !offersShards(answers[2])) {
        // Nothing of this daemon can be published to a shard: the channel is watched whole.
    } else if (sharded) {
        outcome.error = failure(answers[2], "SSUBSCRIBE");
    }
    if (!outcome.error.empty()) {
        // Its publishers' states may have been taken and fed: it ends where the caller can wait.
        outcome.subscription = std::move(subscription);
        return outcome;
    }
    const RedisAnswer& statesAnswer = answers[0];
    if (statesAnswer.outcome != RedisAnswer::Taken) {
        // The events still come; only their publishers' state cannot be known.
        subscription->GiveUpPublisherStates();
        outcome.publisherStatesRefusal = EscapeBusText(statesAnswer.text + " (" + (IsRedisPattern(name) ? "PSUBSCRIBE " : "SUBSCRIBE ") + states.name + ")");
    }
    outcome.subscription = std::move(subscription);
    return outcome;
}

bool RedisTransport::offersShards(const RedisAnswer& answer)
{
    if (answer.outcome != RedisAnswer::Refused) return true;
    // A server before Redis 7 has no shard channels; a user whose ACL leaves SSUBSCRIBE out
    // has none to watch, which is said once.
    // A MOVED comes from a Redis Cluster whose slots the user may not read (CLUSTER NODES):
    // the nodes that serve them cannot be found.
    const bool unknown = answer.text.starts_with("ERR unknown command");
    const bool forbidden = (answer.text.starts_with("NOPERM") && answer.text.find("permissions to run") != std::string::npos) ||
                           answer.text.starts_with("MOVED ");
    if (!unknown && !forbidden) return true;
    if (m_shardsOffered.exchange(false) && forbidden)
        fprintf(stderr, "%s: what is published to a shard channel (SPUBLISH) is not watched: %s%s\n", program_invocation_short_name,
                answer.text.starts_with("MOVED ")
                    ? "the daemon is a Redis Cluster whose slots this user may not read (CLUSTER NODES), and answered SSUBSCRIBE with "
                    : "the daemon refused SSUBSCRIBE: ",
                EscapeBusText(answer.text).c_str());
    return false;
}

bool RedisTransport::Publish(const std::string& name, const char*, const void* data, uint32_t size, std::string& reason)
{
    // Redis carries a channel and a payload, nothing else: the event's id is its number on
    // each subscription.
    std::lock_guard<std::mutex> lock(m_commandMutex);
    RedisReply reply = command({"PUBLISH", name, std::string_view(static_cast<const char*>(data), size)}, reason);
    if (!reply) return false;
    if (!isError(reply.get())) return true;
    reason = "the daemon refused it: " + EscapeBusText(refusalOf(reply.get(), "PUBLISH"));
    return false;
}

bool RedisTransport::ListChannels(std::set<std::string>& channels, std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    // PUBSUB answers for the node asked only: every node is asked and the answers merged.
    return forEachNode(
        [&](RedisConnection& node, std::string& why) {
            for (const char* listing : {"CHANNELS", "SHARDCHANNELS"}) {
                RedisReply reply = node.Command({"PUBSUB", listing}, why);
                if (!reply) return false;
                if (isError(reply.get())) {
                    why = "the daemon refused the request: " + EscapeBusText(refusalOf(reply.get(), std::string("PUBSUB ") + listing));
                    return false;
                }
                for (size_t n = 0; reply->type == REDIS_REPLY_ARRAY && n < reply->elements; ++n) {
                    const std::optional<std::string> channel = ChannelOfRedisName(ReplyText(reply->element[n]));
                    if (channel) channels.insert(EscapeBusText(*channel));
                }
            }
            return true;
        },
        reason);
}

void RedisTransport::SendProbe(uint64_t number)
{
    {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        m_probeNumber = number;
    }
    m_probeWanted.notify_all();
}

RedisReply RedisTransport::command(const std::vector<std::string_view>& arguments, std::string& reason)
{
    if (m_commands && m_commands->Failed()) m_commands.reset();  // hiredis gives a failed connection up
    if (!m_commands) {
        m_commands = RedisConnection::OpenAny(m_subscriber.Servers(), m_daemon, RedisConnection::Waiting::Bounded, reason);
        if (!m_commands) {
            reason = Scrub(reason, m_daemon.secrets);
            return nullptr;
        }
    }
    return m_commands->Command(arguments, reason);
}

void RedisTransport::learnClusterMembers()
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    std::string reason;
    RedisReply nodes = command({"CLUSTER", "NODES"}, reason);
    if (!nodes || isError(nodes.get())) return;  // no cluster, or one that the user may not ask
    std::vector<RedisServer> members;
    for (const RedisNode& node : ReadClusterNodes(ReplyText(nodes.get()))) members.push_back(node.server);
    m_subscriber.Learn(members);
    if (m_shards.Start(*m_commands, members, reason)) {
        m_cluster = true;
        return;
    }
    m_shardsOffered = false;
    fprintf(stderr, "%s: what is published to a shard channel (SPUBLISH) is not watched: %s\n", program_invocation_short_name,
            Scrub(reason, m_daemon.secrets).c_str());
}

bool RedisTransport::forEachNode(const Ask& ask, std::string& reason)
{
    RedisReply nodes = command({"CLUSTER", "NODES"}, reason);
    if (!nodes) return false;
    if (!ask(*m_commands, reason)) return false;
    // A server without cluster support refuses CLUSTER NODES: it is the whole daemon.
    if (isError(nodes.get())) return true;
    std::vector<RedisServer> members;
    for (const RedisNode& node : ReadClusterNodes(ReplyText(nodes.get()))) {
        members.push_back(node.server);
        if (node.myself) continue;
        std::unique_ptr<RedisConnection> connection =
            RedisConnection::Open(node.server, m_daemon, RedisConnection::Waiting::Bounded, reason);
        if (!connection || !ask(*connection, reason)) {
            reason = "cluster member " + node.server.Shown() + ": " + Scrub(reason, m_daemon.secrets);
            return false;
        }
    }
    m_subscriber.Learn(members);
    return true;
}

void RedisTransport::probe()
{
    std::unique_lock<std::mutex> lock(m_probeMutex);
    for (;;) {
        m_probeWanted.wait(lock, [this] { return m_stopping || m_probeSent != m_probeNumber; });
        if (m_stopping) return;
        const uint64_t number = m_probeNumber;
        m_probeSent = number;
        lock.unlock();
        long long receivers = 0;
        // Without an answer, the client waits for announcements.
        if (countProbeReceivers(number, receivers)) m_events.ProbeAnswered(number, receivers == 0);
        lock.lock();
    }
}

bool RedisTransport::countProbeReceivers(uint64_t number, long long& receivers)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    std::string reason;
    RedisReply reply = command({"PUBLISH", kProbeSubject, std::to_string(number)}, reason);
    if (!reply || reply->type != REDIS_REPLY_INTEGER) return false;
    receivers = reply->integer;
    if (receivers > 0) return true;
    // In a Redis Cluster the count is of the node's own clients, though every node passes the
    // probe on: the publishers on the other nodes are counted there.
    return forEachNode(
        [&](RedisConnection& node, std::string& why) {
            if (&node == m_commands.get()) return true;
            RedisReply counted = node.Command({"PUBSUB", "NUMSUB", kProbeSubject}, why);
            if (!counted) return false;
            if (counted->type == REDIS_REPLY_ARRAY && counted->elements == 2 &&
                counted->element[1]->type == REDIS_REPLY_INTEGER)
                receivers += counted->element[1]->integer;
            return true;
        },
        reason);
}

}  // namespace veskcore
