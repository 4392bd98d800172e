#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veskbase/DaemonUrl.h"

namespace veskcore {

// Where one Redis server listens.
struct RedisServer {
    std::string host;
    int port = 6379;

    bool operator==(const RedisServer&) const = default;
    std::string Shown() const;  // "host:port", an IPv6 host in brackets
};

// The server of a URL of DaemonUrls::urls ("redis://host[:port]", without user information and
// database); the port is 6379 when the URL names none.
RedisServer RedisServerOf(std::string_view url);

struct RedisReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

// A reply's text: the string of a status, error or bulk string, else "".
std::string_view ReplyText(const redisReply* reply);

// One connection to a Redis server through hiredis's synchronous API, authenticated with the
// user information of VESK_DAEMON and on its database. Not synchronised: its owner locks, or
// one thread reads it while others only Send.
class RedisConnection {
public:
    // Whether a reply that does not come leaves the connection waiting for ever (a subscriber
    // connection, which hears nothing while nobody publishes) or fails it after a while.
    enum class Waiting { Forever, Bounded };

    // Connects to `server`, authenticates with `daemon`'s user information, selects its
    // database and sees the server answer a PING as Redis does; null, with `reason` (the
    // server's own words where it refused), when that fails.
    static std::unique_ptr<RedisConnection> Open(const RedisServer& server, const DaemonUrls& daemon, Waiting waiting,
                                                 std::string& reason);
    // The first server of `daemon`'s list that lets us in; `reason` tells of the last refusal.
    static std::unique_ptr<RedisConnection> OpenAny(const std::vector<RedisServer>& servers, const DaemonUrls& daemon,
                                                    Waiting waiting, std::string& reason);

    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    const RedisServer& Server() const { return m_server; }

    // Sends a command and reads its reply; null, with `reason`, when the connection failed. An
    // error reply is a reply: the caller reads it.
    RedisReply Command(const std::vector<std::string_view>& arguments, std::string& reason);

    // Queues a command in hiredis's output buffer, which the next Read writes out before it
    // reads: commands go out in batches, and their replies are read after them.
    void Append(const std::vector<std::string_view>& arguments);

    // Writes a command to the socket at once, bypassing hiredis's output buffer, leaving its reply to whoever reads the
    // connection; false when the connection failed (the reader then hears of it).
    bool Send(const std::vector<std::string_view>& arguments);

    // The next reply; null, with `reason`, when the connection failed or was shut down.
    RedisReply Read(std::string& reason);

    // The socket, for a reader of its own once the connection is set up (hiredis has read
    // nothing ahead then: the daemon speaks only when spoken to).
    int Fd() const { return m_context->fd; }

    // Whether the connection failed: hiredis takes no command on it any more.
    bool Failed() const { return m_context->err != 0; }

    // Makes a Read in progress on another thread, and every one after it, fail.
    void Shutdown();

private:
    RedisConnection(redisContext* context, RedisServer server) : m_context(context), m_server(std::move(server)) {}

    // The steps of Open: a command of the setting up, false with the server's refusal; the
    // check that the server is Redis; the reason of a server that answered in no Redis way.
    bool setUp(const std::vector<std::string_view>& arguments, std::string& reason);
    bool answersPing(bool authenticated, std::string& reason);
    std::string notRedis(const std::string& why) const;

    redisContext* m_context;
    RedisServer m_server;
};

}  // namespace veskcore
