#include "veskbase/redis/RedisConnection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "veskbase/Escape.h"

namespace veskcore {

namespace {

constexpr timeval kConnectTimeout{2, 0};
// How long a command connection waits for a reply before it counts the daemon as gone.
constexpr timeval kReplyTimeout{2, 0};

std::string failureOf(const redisContext* context)
{
    return context->errstr[0] != '\0' ? context->errstr : "the connection failed";
}

// A command's arguments as hiredis takes them.
struct Arguments {
    explicit Arguments(const std::vector<std::string_view>& arguments)
    {
        for (std::string_view argument : arguments) {
            texts.push_back(argument.data());
            lengths.push_back(argument.size());
        }
    }
    int Count() const { return static_cast<int>(texts.size()); }

    std::vector<const char*> texts;
    std::vector<size_t> lengths;
};

}  // namespace

std::string RedisServer::Shown() const
{
    const bool bracketed = host.find(':') != std::string::npos;
    return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

RedisServer RedisServerOf(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    RedisServer server;
    std::string_view port;
    if (url.starts_with('[')) {
        const size_t close = url.find(']');
        server.host = std::string(url.substr(1, close - 1));
        if (close != std::string_view::npos && close + 1 < url.size() && url[close + 1] == ':') port = url.substr(close + 2);
    } else {
        const size_t colon = url.rfind(':');
        server.host = std::string(url.substr(0, colon));
        if (colon != std::string_view::npos) port = url.substr(colon + 1);
    }
    if (!port.empty()) std::from_chars(port.data(), port.data() + port.size(), server.port);
    return server;
}

std::string_view ReplyText(const redisReply* reply)
{
    if (reply == nullptr || reply->str == nullptr) return {};
    switch (reply->type) {
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
    case REDIS_REPLY_STRING:
        return std::string_view(reply->str, reply->len);
    default:
        return {};
    }
}

std::unique_ptr<RedisConnection> RedisConnection::Open(const RedisServer& server, const DaemonUrls& daemon, Waiting waiting,
                                                       std::string& reason)
{
    redisContext* context = redisConnectWithTimeout(server.host.c_str(), server.port, kConnectTimeout);
    if (context == nullptr) {
        reason = "out of memory for the connection";
        return nullptr;
    }
    std::unique_ptr<RedisConnection> connection(new RedisConnection(context, server));
    if (context->err != 0) {
        reason = failureOf(context);
        return nullptr;
    }
    // Whatever listens on the port must answer the setting up in time, or it is no Redis
    // server; a subscriber connection then waits as long as nobody publishes, and learns of a
    // vanished peer from TCP keep-alive.
    if (redisSetTimeout(context, kReplyTimeout) != REDIS_OK || redisEnableKeepAlive(context) != REDIS_OK) {
        reason = failureOf(context);
        return nullptr;
    }
    const UserInfo& user = daemon.userInfo;
    // As redis-cli reads a URL: "user:password@" names an ACL user, a lone "password@" the default user.
    const std::string& password = user.password.empty() ? user.token : user.password;
    if (!user.user.empty() && !connection->setUp({"AUTH", user.user, password}, reason)) return nullptr;
    if (user.user.empty() && !password.empty() && !connection->setUp({"AUTH", password}, reason)) return nullptr;
    if (daemon.database != 0 && !connection->setUp({"SELECT", std::to_string(daemon.database)}, reason)) return nullptr;
    if (!connection->answersPing(!user.user.empty() || !password.empty(), reason)) return nullptr;
    if (waiting == Waiting::Forever && redisSetTimeout(context, timeval{0, 0}) != REDIS_OK) {
        reason = failureOf(context);
        return nullptr;
    }
    return connection;
}

bool RedisConnection::setUp(const std::vector<std::string_view>& arguments, std::string& reason)
{
    RedisReply reply = Command(arguments, reason);
    if (!reply) {
        reason = notRedis(reason);
        return false;
    }
    if (reply->type != REDIS_REPLY_ERROR) return true;
    reason = std::string(ReplyText(reply.get()));
    return false;
}

bool RedisConnection::answersPing(bool authenticated, std::string& reason)
{
    // Only a Redis server answers PONG, or refuses in its own words: a user whose ACL leaves
    // PING out may still subscribe, but a server that wants a password takes nothing without.
    RedisReply reply = Command({"PING"}, reason);
    if (!reply) {
        reason = notRedis(reason);
        return false;
    }
    const std::string_view text = ReplyText(reply.get());
    if (reply->type == REDIS_REPLY_STATUS && text == "PONG") return true;
    if (reply->type != REDIS_REPLY_ERROR) {
        reason = notRedis("it answered PING with '" + EscapeBusText(text) + "'");
        return false;
    }
    if (!text.starts_with("NOAUTH")) return true;
    reason = (authenticated ? "" : "the daemon wants a password, and the URL gives none: ") + EscapeBusText(text);
    return false;
}

std::string RedisConnection::notRedis(const std::string& why) const
{
    // hiredis tells a silent peer by the failed read, in the words of the timeout's errno.
    const bool silent = m_context->err == REDIS_ERR_IO && strcmp(m_context->errstr, strerror(EAGAIN)) == 0;
    return m_server.Shown() + " did not answer as a Redis server: " +
           (silent ? "no answer within " + std::to_string(kReplyTimeout.tv_sec * 1000) + " ms" : why);
}

std::unique_ptr<RedisConnection> RedisConnection::OpenAny(const std::vector<RedisServer>& servers,
                                                          const DaemonUrls& daemon, Waiting waiting, std::string& reason)
{
    for (const RedisServer& server : servers) {
        std::unique_ptr<RedisConnection> connection = Open(server, daemon, waiting, reason);
        if (connection) return connection;
        if (servers.size() > 1) reason = server.Shown() + ": " + reason;
    }
    return nullptr;
}

RedisConnection::~RedisConnection()
{
    redisFree(m_context);
}

RedisReply RedisConnection::Command(const std::vector<std::string_view>& arguments, std::string& reason)
{
    Arguments argv(arguments);
    void* reply = redisCommandArgv(m_context, argv.Count(), argv.texts.data(), argv.lengths.data());
    if (reply == nullptr) reason = failureOf(m_context);
    return RedisReply(static_cast<redisReply*>(reply));
}

void RedisConnection::Append(const std::vector<std::string_view>& arguments)
{
    Arguments argv(arguments);
    redisAppendCommandArgv(m_context, argv.Count(), argv.texts.data(), argv.lengths.data());
}

bool RedisConnection::Send(const std::vector<std::string_view>& arguments)
{
    Arguments argv(arguments);
    char* command = nullptr;
    const int size = redisFormatCommandArgv(&command, argv.Count(), argv.texts.data(), argv.lengths.data());
    if (size < 0) return false;
    // hiredis's own output buffer belongs to the reading thread: the command goes to the
    // socket directly, whole, before anything else is sent.
    bool sent = true;
    for (int done = 0; sent && done < size;) {
        const ssize_t wrote = send(m_context->fd, command + done, size - done, MSG_NOSIGNAL);
        if (wrote > 0)
            done += static_cast<int>(wrote);
        else
            sent = wrote < 0 && errno == EINTR;
    }
    redisFreeCommand(command);
    return sent;
}

RedisReply RedisConnection::Read(std::string& reason)
{
    void* reply = nullptr;
    if (redisGetReply(m_context, &reply) != REDIS_OK) {
        reason = failureOf(m_context);
        return nullptr;
    }
    return RedisReply(static_cast<redisReply*>(reply));
}

void RedisConnection::Shutdown()
{
    shutdown(m_context->fd, SHUT_RDWR);
}

}  // namespace veskcore
