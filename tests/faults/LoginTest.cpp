// NKey and credentials-file logins, made in this process as both programs make them
// (ReadAuthentication, ApplyAuthentication): a nonce whose ed25519 signature starts with a
// zero byte still gets the server a signature that verifies, and logins in a row to a real
// daemon are all let in. Ed25519 signs deterministically, and libnats 3.4.1 sends no
// signature at all for one whose first byte is zero: one login in 256 was refused.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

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

// Connects once to `url` with the settings of the environment, as both programs do, and
// closes the connection again; the library's status.
natsStatus ConnectOnce(const std::string& url)
{
    veskcore::Authentication authentication;
    veskcore::DaemonUrls daemon;
    std::string reason;
    EXPECT_TRUE(veskcore::ReadAuthentication(authentication, reason)) << reason;
    EXPECT_TRUE(veskcore::ParseDaemonUrls(url, daemon, reason)) << reason;
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status == NATS_OK) status = natsOptions_SetURL(options, daemon.urls.at(0).c_str());
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, 2000);
    if (status == NATS_OK) {
        EXPECT_TRUE(veskcore::ApplyAuthentication(options, daemon, authentication, reason)) << reason;
    }
    natsConnection* connection = nullptr;
    if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
    natsConnection_Destroy(connection);  // which closes it
    natsOptions_Destroy(options);
    return status;
}

// A NATS server of one client on a free loopback port: it greets the client with a nonce of
// the test's choosing, keeps the CONNECT line that comes back and closes the connection.
class NonceServer {
public:
    explicit NonceServer(const std::string& nonce)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const bool listening = m_listener >= 0 && bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                               listen(m_listener, 1) == 0 &&
                               getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        EXPECT_TRUE(listening) << "cannot listen on loopback";
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, nonce] { serve(nonce); });
    }
    ~NonceServer()
    {
        m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    NonceServer(const NonceServer&) = delete;
    NonceServer& operator=(const NonceServer&) = delete;

    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }

    // The JSON of the client's CONNECT, once the server is done with it.
    nlohmann::json Connect()
    {
        m_thread.join();
        m_thread = std::thread([] {});
        const std::string prefix = "CONNECT ";
        EXPECT_EQ(m_line.rfind(prefix, 0), 0u) << m_line;
        return nlohmann::json::parse(m_line.substr(std::min(prefix.size(), m_line.size())), nullptr, false);
    }

private:
    void serve(const std::string& nonce)
    {
        pollfd waiting{m_listener, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) return;
        const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const std::string info = R"(INFO {"server_id":"NONCE","version":"2.9.10","proto":1,"host":"127.0.0.1","port":)" +
                                 std::to_string(m_port) +
                                 R"(,"headers":true,"auth_required":true,"max_payload":1048576,"nonce":")" + nonce +
                                 "\"}\r\n";
        if (write(client, info.data(), info.size()) == static_cast<ssize_t>(info.size())) {
            std::string received;
            char chunk[4096];
            pollfd reading{client, POLLIN, 0};
            while (received.find("\r\n") == std::string::npos && poll(&reading, 1, 10000) == 1) {
                const ssize_t got = read(client, chunk, sizeof chunk);
                if (got <= 0) break;
                received.append(chunk, static_cast<size_t>(got));
            }
            m_line = received.substr(0, received.find("\r\n"));
        }
        close(client);
    }

    int m_listener = -1;
    int m_port = 0;
    std::string m_line;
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

// A nonce whose ed25519 signature by `user` starts with a zero byte: one in 256 is such.
std::string NonceWhoseSignatureStartsWithZero(const NKeyPair& user)
{
    for (int i = 0;; ++i) {
        const std::string nonce = "nonce" + std::to_string(i);
        if (user.Sign(nonce)[0] == '\0') return nonce;
    }
}

// How each setting names the user: a credentials file (its JWT) or an NKey file (its key).
struct Login {
    const char* what;
    const char* variable;
};
const Login kLogins[] = {{"a credentials file", "VESK_CREDS"}, {"an NKey file", "VESK_NKEY"}};

TEST(Login, ANonceWhoseSignatureWouldStartWithAZeroByteGetsASignatureThatVerifies)
{
    for (const Login& login : kLogins) {
        SCOPED_TRACE(login.what);
        TempDir dir;
        const NKeyPair user(veskcore::NKeyRole::User);
        const bool credentials = std::string(login.variable) == "VESK_CREDS";
        const std::string jwt = MintJwt(user, user.PublicKey(), "watcher", "user");
        const AuthenticationEnvironment environment(
            login.variable, credentials ? dir.Write("user.creds", CredentialsFile(jwt, user.UserSeed()))
                                        : dir.Write("user.nk", user.UserSeed() + "\n"));
        const std::string nonce = NonceWhoseSignatureStartsWithZero(user);
        NonceServer server(nonce);
        EXPECT_NE(ConnectOnce(server.Url()), NATS_OK) << "the server closes after the CONNECT";

        const nlohmann::json connect = server.Connect();
        ASSERT_TRUE(connect.is_object());
        if (credentials) {
            EXPECT_EQ(connect.value("jwt", ""), jwt);
        } else {
            EXPECT_EQ(connect.value("nkey", ""), user.PublicKey());
        }
        ASSERT_TRUE(connect.contains("sig")) << connect.dump();
        const std::string signature = base64UrlDecoded(connect["sig"].get<std::string>());
        EXPECT_TRUE(user.Verifies(nonce, signature)) << connect.dump();
    }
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
