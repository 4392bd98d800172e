// NKey and credentials-file logins, made in this process as both programs make them
// (ReadAuthentication, ApplyAuthentication, ConnectNats). Ed25519 signs deterministically, and
// libnats 3.4.1 sends no signature at all for one whose first byte is zero, which the server
// refuses: one login in 256. Such a login is called off before its CONNECT, and the connection
// made again for a new nonce, on a first connection and on the library's own reconnections.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/support/NatsLogins.h"
#include "tests/support/NatsServer.h"
#include "tests/support/TempDir.h"
#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/DaemonUrl.h"

namespace {

// Sets the authentication settings of this process for one scope.
class AuthenticationEnvironment {
public:
    AuthenticationEnvironment(const char* variable, const std::string& path)
    {
        for (const char* name : {"VESK_CREDS", "VESK_NKEY", "VESK_TLS_CA", "VESK_TLS_CERT", "VESK_TLS_KEY"})
            unsetenv(name);
        setenv(variable, path.c_str(), 1);
    }
    ~AuthenticationEnvironment()
    {
        unsetenv("VESK_CREDS");
        unsetenv("VESK_NKEY");
    }
};

// A connection to `url` with the settings of the environment, made as both programs make
// theirs, and reconnecting without end as they do.
class Client {
public:
    explicit Client(const std::string& url)
    {
        std::string reason;
        EXPECT_TRUE(veskcore::ReadAuthentication(m_authentication, reason)) << reason;
        EXPECT_TRUE(veskcore::ParseDaemonUrls(url, m_daemon, reason)) << reason;
        natsStatus status = natsOptions_Create(&m_options);
        if (status == NATS_OK) status = natsOptions_SetURL(m_options, m_daemon.urls.at(0).c_str());
        if (status == NATS_OK) status = natsOptions_SetTimeout(m_options, 2000);
        if (status == NATS_OK) status = natsOptions_SetMaxReconnect(m_options, -1);
        if (status == NATS_OK) status = natsOptions_SetReconnectWait(m_options, 50);
        if (status == NATS_OK) status = natsOptions_SetReconnectedCB(m_options, &Client::onReconnected, this);
        EXPECT_EQ(status, NATS_OK);
        EXPECT_TRUE(veskcore::ApplyAuthentication(m_options, m_daemon, m_authentication, reason)) << reason;
    }
    // Closes the connection; a reconnection that the test waits for has told of itself by then.
    ~Client()
    {
        natsConnection_Destroy(m_connection);
        natsOptions_Destroy(m_options);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    natsStatus Connect() { return veskcore::ConnectNats(&m_connection, m_options, m_authentication); }

    // Whether the library told of a reconnection within a few seconds.
    bool WaitForReconnection()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_reconnected.wait_for(lock, std::chrono::seconds(20), [this] { return m_reconnections > 0; });
    }

    // The logins that our signature callback called off.
    unsigned Declined() const { return m_authentication.declinedSignatures.load(); }

private:
    // On the library's callback thread.
    static void onReconnected(natsConnection*, void* closure)
    {
        Client& client = *static_cast<Client*>(closure);
        std::lock_guard<std::mutex> lock(client.m_mutex);
        ++client.m_reconnections;
        client.m_reconnected.notify_all();
    }

    veskcore::Authentication m_authentication;
    veskcore::DaemonUrls m_daemon;
    natsOptions* m_options = nullptr;
    natsConnection* m_connection = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_reconnected;
    int m_reconnections = 0;  // guarded by m_mutex
};

// Connects once to `url` and closes the connection again; the library's status.
natsStatus ConnectOnce(const std::string& url)
{
    Client client(url);
    return client.Connect();
}

// A NATS server on a free loopback port that serves one connection at a time: it greets each
// with the next nonce of the test's choosing (the last one again once they run out), keeps the
// CONNECT line that comes back, answers PINGs, and keeps the connection until the client
// closes it or the test drops it; or it refuses every login.
class NonceServer {
public:
    // What one connection brought.
    struct Session {
        std::string nonce;
        std::string connect;  // the JSON of its CONNECT, or "" when none came
    };

    explicit NonceServer(std::vector<std::string> nonces, bool refuse = false)
        : m_nonces(std::move(nonces)), m_refuse(refuse)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const bool listening = m_listener >= 0 && bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                               listen(m_listener, 4) == 0 &&
                               getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                               pipe2(m_stop, O_CLOEXEC) == 0;
        EXPECT_TRUE(listening) << "cannot listen on loopback";
        m_port = ntohs(address.sin_port);
        if (listening) m_thread = std::thread([this] { serve(); });
    }
    ~NonceServer()
    {
        if (m_stop[1] >= 0 && write(m_stop[1], "s", 1) != 1) ADD_FAILURE() << "cannot stop the server";
        if (m_thread.joinable()) m_thread.join();
        for (int fd : {m_listener, m_stop[0], m_stop[1]})
            if (fd >= 0) close(fd);
    }
    NonceServer(const NonceServer&) = delete;
    NonceServer& operator=(const NonceServer&) = delete;

    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }

    // Every connection so far, the present one too.
    std::vector<Session> Sessions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }

    // Closes the present connection, as a daemon that goes away.
    void Drop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ASSERT_GE(m_client, 0) << "no connection to drop";
        shutdown(m_client, SHUT_RDWR);
    }

private:
    // Whether `fd` has something to read before the test stops the server.
    bool readable(int fd) const
    {
        pollfd waiting[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        while (poll(waiting, 2, -1) < 0)
            if (errno != EINTR) return false;
        return waiting[1].revents == 0;
    }

    void serve()
    {
        while (readable(m_listener)) {
            const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string nonce;
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                index = m_sessions.size();
                nonce = m_nonces.at(std::min(index, m_nonces.size() - 1));
                m_sessions.push_back({nonce, ""});
                m_client = client;
            }
            converse(client, index, nonce);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_client = -1;
            }
            close(client);
        }
    }

    void converse(int client, size_t index, const std::string& nonce)
    {
        const std::string info = R"(INFO {"server_id":"NONCE","version":"2.9.10","proto":1,"host":"127.0.0.1","port":)" +
                                 std::to_string(m_port) +
                                 R"(,"headers":true,"auth_required":true,"max_payload":1048576,"nonce":")" + nonce +
                                 "\"}\r\n";
        if (!send(client, info)) return;
        std::string received;
        char chunk[4096];
        while (readable(client)) {
            const ssize_t got = read(client, chunk, sizeof chunk);
            if (got <= 0) return;
            received.append(chunk, static_cast<size_t>(got));
            for (size_t end = received.find("\r\n"); end != std::string::npos; end = received.find("\r\n")) {
                const std::string line = received.substr(0, end);
                received.erase(0, end + 2);
                if (line.rfind("CONNECT ", 0) == 0) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_sessions[index].connect = line.substr(8);
                    }
                    if (m_refuse) {
                        send(client, "-ERR 'Authorization Violation'\r\n");
                        return;
                    }
                } else if (line == "PING" && !send(client, "PONG\r\n")) {
                    return;
                }
            }
        }
    }

    static bool send(int client, const std::string& text)
    {
        return write(client, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    const std::vector<std::string> m_nonces;
    const bool m_refuse;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};  // written to stop the server
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Session> m_sessions;  // guarded by m_mutex
    int m_client = -1;                // the present connection; guarded by m_mutex
    std::thread m_thread;
};

std::string base64UrlDecoded(std::string text)
{
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text += '=';
    std::string bytes(text.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return "";
    bytes.resize(static_cast<size_t>(size) - (text.size() - text.find_last_not_of('=') - 1));
    return bytes;
}

// A nonce whose ed25519 signature by `user` starts with a zero byte (one in 256 does), or one
// whose signature does not, the first after "nonce<from>".
std::string NonceWhoseSignature(const NKeyPair& user, bool startsWithZero, int from = 0)
{
    for (int i = from;; ++i) {
        const std::string nonce = "nonce" + std::to_string(i);
        if ((user.Sign(nonce)[0] == '\0') == startsWithZero) return nonce;
    }
}

// How each setting names the user: a credentials file (its JWT) or an NKey file (its key).
struct Login {
    const char* what;
    const char* variable;
};
const Login kLogins[] = {{"a credentials file", "VESK_CREDS"}, {"an NKey file", "VESK_NKEY"}};

// A user of its own for a login of `login`'s kind, in the environment for one scope.
class LoginUser {
public:
    explicit LoginUser(const Login& login)
        : m_credentials(std::string(login.variable) == "VESK_CREDS"),
          m_jwt(MintJwt(m_user, m_user.PublicKey(), "watcher", "user")),
          m_environment(login.variable, m_credentials ? m_dir.Write("user.creds", CredentialsFile(m_jwt, m_user.UserSeed()))
                                                      : m_dir.Write("user.nk", m_user.UserSeed() + "\n"))
    {
    }

    const NKeyPair& Keys() const { return m_user; }

    // Whether `session` is a CONNECT of this user with a signature of its nonce that verifies.
    void ExpectSignedLogin(const NonceServer::Session& session) const
    {
        const nlohmann::json connect = nlohmann::json::parse(session.connect, nullptr, false);
        ASSERT_TRUE(connect.is_object()) << "no CONNECT for the nonce " << session.nonce;
        if (m_credentials) {
            EXPECT_EQ(connect.value("jwt", ""), m_jwt);
        } else {
            EXPECT_EQ(connect.value("nkey", ""), m_user.PublicKey());
        }
        ASSERT_TRUE(connect.contains("sig")) << connect.dump();
        const std::string signature = base64UrlDecoded(connect["sig"].get<std::string>());
        EXPECT_TRUE(m_user.Verifies(session.nonce, signature)) << connect.dump();
    }

private:
    TempDir m_dir;
    const NKeyPair m_user{veskcore::NKeyRole::User};
    const bool m_credentials;
    const std::string m_jwt;
    const AuthenticationEnvironment m_environment;
};

TEST(Login, ANonceWhoseSignatureStartsWithAZeroByteGetsNoConnectAndTheClientConnectsAgainForANewOne)
{
    for (const Login& login : kLogins) {
        SCOPED_TRACE(login.what);
        const LoginUser user(login);
        NonceServer server({NonceWhoseSignature(user.Keys(), true), NonceWhoseSignature(user.Keys(), false)});
        Client client(server.Url());
        ASSERT_EQ(client.Connect(), NATS_OK) << nats_GetLastError(nullptr);
        EXPECT_EQ(client.Declined(), 1u);

        const std::vector<NonceServer::Session> sessions = server.Sessions();
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[0].connect, "") << "a CONNECT for the nonce whose signature starts with a zero byte";
        user.ExpectSignedLogin(sessions[1]);
    }
}

// The library reconnects on its own thread, with our callbacks; the attempt that calls its
// login off fails alone, and the next, with a new nonce, logs in.
TEST(Login, AReconnectionWhoseNonceGetsASignatureThatStartsWithAZeroByteIsMadeAgainAndLogsIn)
{
    for (const Login& login : kLogins) {
        SCOPED_TRACE(login.what);
        const LoginUser user(login);
        const std::string good = NonceWhoseSignature(user.Keys(), false);
        NonceServer server({good, NonceWhoseSignature(user.Keys(), true),
                            NonceWhoseSignature(user.Keys(), false, std::stoi(good.substr(5)) + 1)});
        Client client(server.Url());
        ASSERT_EQ(client.Connect(), NATS_OK) << nats_GetLastError(nullptr);
        ASSERT_EQ(server.Sessions().size(), 1u);
        server.Drop();
        ASSERT_TRUE(client.WaitForReconnection()) << "not reconnected";
        EXPECT_EQ(client.Declined(), 1u);

        const std::vector<NonceServer::Session> sessions = server.Sessions();
        ASSERT_EQ(sessions.size(), 3u);
        user.ExpectSignedLogin(sessions[0]);
        EXPECT_EQ(sessions[1].connect, "") << "a CONNECT for the nonce whose signature starts with a zero byte";
        user.ExpectSignedLogin(sessions[2]);
    }
}

// A server that hands out the same such nonce every time gets no CONNECT, and the client gives
// up after a few connections, saying why.
TEST(Login, TheSameNonceEveryTimeEndsTheConnectingWithTheReason)
{
    const LoginUser user(kLogins[1]);
    NonceServer server({NonceWhoseSignature(user.Keys(), true)});
    Client client(server.Url());
    EXPECT_NE(client.Connect(), NATS_OK);
    const std::string reason = nats_GetLastError(nullptr);
    EXPECT_NE(reason.find("starts with a zero byte"), std::string::npos) << reason;
    EXPECT_EQ(reason.find(user.Keys().UserSeed()), std::string::npos) << "the seed shows";
    EXPECT_EQ(client.Declined(), static_cast<unsigned>(veskcore::kNatsLoginAttempts));
    const std::vector<NonceServer::Session> sessions = server.Sessions();
    EXPECT_EQ(sessions.size(), static_cast<size_t>(veskcore::kNatsLoginAttempts));
    for (const NonceServer::Session& session : sessions) EXPECT_EQ(session.connect, "");
}

// Only a login that our callback called off is made again: a refused one is reported at once.
TEST(Login, ARefusedLoginIsNotMadeAgain)
{
    const LoginUser user(kLogins[1]);
    NonceServer server({NonceWhoseSignature(user.Keys(), false)}, true);
    Client client(server.Url());
    EXPECT_EQ(client.Connect(), NATS_CONNECTION_AUTH_FAILED);
    EXPECT_EQ(client.Declined(), 0u);
    const std::vector<NonceServer::Session> sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    user.ExpectSignedLogin(sessions[0]);
}

// A few hundred, which the old signing failed about once in 256 times.
TEST(Login, HundredsOfLoginsInARowAreAllLetIn)
{
    constexpr int kLoginsInARow = 400;
    for (const Login& login : kLogins) {
        SCOPED_TRACE(login.what);
        TempDir dir;
        const NatsOperator logins;
        const bool credentials = std::string(login.variable) == "VESK_CREDS";
        const NKeyPair nkeyUser(veskcore::NKeyRole::User);
        NatsServer server(credentials ? logins.ServerConfig()
                                      : "authorization {\n  users: [ { nkey: " + nkeyUser.PublicKey() + " } ]\n}\n");
        const AuthenticationEnvironment environment(
            login.variable, credentials ? dir.Write("user.creds", logins.UserCredentials())
                                        : dir.Write("user.nk", nkeyUser.UserSeed() + "\n"));
        int refused = 0;
        for (int i = 0; i < kLoginsInARow; ++i) {
            const natsStatus status = ConnectOnce(server.Url());
            if (status != NATS_OK) {
                ++refused;
                ADD_FAILURE() << "login " << i << ": " << natsStatus_GetText(status);
            }
        }
        EXPECT_EQ(refused, 0) << "of " << kLoginsInARow << "; the daemon's log:\n" << server.Log();
    }
}

}  // namespace
