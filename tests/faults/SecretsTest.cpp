// A password (also percent-encoded), a token, the seed of a credentials or NKey file or a
// client's private key never shows: not in the output, not in an error text, not in the trace,
// whether the connection works or fails.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/support/NatsLogins.h"
#include "tests/support/Openssl.h"
#include "tests/support/TempDir.h"
#include "tests/watch/WatchE2E.h"

namespace {

const std::vector<std::string> kTraceAll{"KOV_TRACE=all"};

std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string>& more)
{
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

std::string UrlWithUserInfo(const std::string& userInfo, int port)
{
    return "nats://" + userInfo + "@127.0.0.1:" + std::to_string(port);
}

// Lists the channels and monitors one, with an event through vesk-publish, all traced; every
// text that came out, of all three processes.
std::string EverythingShownByAWorkingRun(const std::vector<std::string>& env)
{
    const RunResult list = RunProgram(WatchArgs({"--list"}), With(env, kTraceAll));
    EXPECT_EQ(list.exitCode, 0) << list.err;
    ChildProcess watch(WatchArgs({"--attrs", "secrets"}), With(env, kTraceAll));
    EXPECT_TRUE(watch.WaitForStdout("Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess publisher({VESK_PUBLISH_BINARY, "--count=1", "secrets"}, With(env, kTraceAll));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_TRUE(watch.WaitForStdout("<secrets> EVENT: channel='secrets' event-id='secrets-1'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_NE(watch.Stderr().find("connect_daemon"), std::string::npos) << "the trace is on";
    return list.out + list.err + watch.Stdout() + watch.Stderr() + publisher.Stdout() + publisher.Stderr();
}

// Fails to connect, traced; everything that came out of the watcher, whose reason shows the
// URL masked, and of the publisher given the same setting.
std::string EverythingShownByAFailedConnection(const std::vector<std::string>& env, const std::string& maskedUrl)
{
    const RunResult list = RunProgram(WatchArgs({"--list"}), With(env, kTraceAll));
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_NE(list.err.find("Failed to initialise shared connector\n"), std::string::npos) << list.err;
    if (!maskedUrl.empty()) {
        EXPECT_NE(list.err.find(maskedUrl), std::string::npos) << list.err;
    }
    const RunResult publisher = RunProgram({VESK_PUBLISH_BINARY, "--count=1", "secrets"}, With(env, kTraceAll));
    return list.out + list.err + publisher.out + publisher.err;
}

TEST(Secrets, APasswordInTheDaemonUrlNeverShows)
{
    NatsServer server("authorization {\n  user: watcher\n  password: \"Pa55-word-S3krit\"\n}\n");
    const std::string right = UrlWithUserInfo("watcher:Pa55-word-S3krit", server.Port());
    const std::string wrong = UrlWithUserInfo("watcher:Wr0ng-S3krit-99", server.Port());
    const std::string masked = UrlWithUserInfo("***", server.Port());
    const int refused = FreeLoopbackPort();

    const std::string working = EverythingShownByAWorkingRun({"VESK_DAEMON=" + right});
    EXPECT_EQ(working.find("Pa55-word-S3krit"), std::string::npos) << working;
    const std::string refusedWrong = EverythingShownByAFailedConnection({"VESK_DAEMON=" + wrong}, masked);
    EXPECT_EQ(refusedWrong.find("Wr0ng-S3krit-99"), std::string::npos) << refusedWrong;
    const std::string unreachable =
        EverythingShownByAFailedConnection({"VESK_DAEMON=" + UrlWithUserInfo("watcher:Pa55-word-S3krit", refused)},
                                           UrlWithUserInfo("***", refused));
    EXPECT_EQ(unreachable.find("Pa55-word-S3krit"), std::string::npos) << unreachable;
    const std::string malformed =
        EverythingShownByAFailedConnection({"VESK_DAEMON=" + right + "/path"}, "");
    EXPECT_EQ(malformed.find("Pa55-word-S3krit"), std::string::npos) << malformed;
}

TEST(Secrets, APercentEncodedPasswordNeverShowsEncodedOrDecoded)
{
    NatsServer server("authorization {\n  user: watcher\n  password: \"Pa55@w%rd-S3krit\"\n}\n");
    const std::string masked = UrlWithUserInfo("***", server.Port());
    const auto neitherForm = [](const std::string& shown, const std::string& encoded, const std::string& decoded) {
        EXPECT_EQ(shown.find(encoded), std::string::npos) << shown;
        EXPECT_EQ(shown.find(decoded), std::string::npos) << shown;
    };

    const std::string right = "VESK_DAEMON=" + UrlWithUserInfo("watcher:Pa55%40w%25rd-S3krit", server.Port());
    const std::string wrong = "VESK_DAEMON=" + UrlWithUserInfo("watcher:Wr0ng%40S3krit%2599", server.Port());
    const int refused = FreeLoopbackPort();
    const std::string unreachable = "VESK_DAEMON=" + UrlWithUserInfo("watcher:Pa55%40w%25rd-S3krit", refused);

    neitherForm(EverythingShownByAWorkingRun({right}), "Pa55%40w%25rd-S3krit", "Pa55@w%rd-S3krit");
    neitherForm(EverythingShownByAFailedConnection({wrong}, masked), "Wr0ng%40S3krit%2599", "Wr0ng@S3krit%99");
    neitherForm(EverythingShownByAFailedConnection({unreachable}, UrlWithUserInfo("***", refused)), "Pa55%40w%25rd-S3krit",
                "Pa55@w%rd-S3krit");
}

TEST(Secrets, ATokenInTheDaemonUrlNeverShows)
{
    NatsServer server("authorization {\n  token: \"T0ken-S3krit-42\"\n}\n");
    const std::string masked = UrlWithUserInfo("***", server.Port());

    const std::string working = EverythingShownByAWorkingRun({"VESK_DAEMON=" + UrlWithUserInfo("T0ken-S3krit-42", server.Port())});
    EXPECT_EQ(working.find("T0ken-S3krit-42"), std::string::npos) << working;
    const std::string refused =
        EverythingShownByAFailedConnection({"VESK_DAEMON=" + UrlWithUserInfo("Wr0ng-T0ken-17", server.Port())}, masked);
    EXPECT_EQ(refused.find("Wr0ng-T0ken-17"), std::string::npos) << refused;
}

// An operator, its accounts and a user made for the test; the daemon trusts the operator.
TEST(Secrets, TheSeedOfTheCredentialsFileNeverShows)
{
    const NatsOperator logins;
    NatsServer server(logins.ServerConfig());
    TempDir dir;
    const std::string userSeed = logins.UserSeed();
    const std::string user = dir.Write("user.creds", logins.UserCredentials());
    const std::string strangerSeed = NKeyPair(veskcore::NKeyRole::User).UserSeed();
    const std::string stranger = dir.Write("stranger.creds", CredentialsFile(logins.UserJwt(), strangerSeed));
    std::string brokenSeed = userSeed;
    // Its checksum fails. Not the last character, whose last two bits are padding, which a
    // decoder drops: a seed whose last character is A is the same seed with B there.
    brokenSeed[20] = brokenSeed[20] == 'A' ? 'B' : 'A';
    const std::string broken = dir.Write("broken.creds", CredentialsFile(logins.UserJwt(), brokenSeed));
    const std::string daemon = "VESK_DAEMON=" + server.Url();

    const std::string working = EverythingShownByAWorkingRun({daemon, "VESK_CREDS=" + user});
    // A refusal of these credentials has only the daemon's word for why.
    if (HasFailure()) ADD_FAILURE() << "the daemon's log:\n" << server.Log();
    EXPECT_EQ(working.find(userSeed), std::string::npos) << working;
    const std::string refused = EverythingShownByAFailedConnection({daemon, "VESK_CREDS=" + stranger}, server.Url());
    EXPECT_EQ(refused.find(strangerSeed), std::string::npos) << refused;
    const std::string malformed = EverythingShownByAFailedConnection({daemon, "VESK_CREDS=" + broken}, "");
    EXPECT_EQ(malformed.find(brokenSeed), std::string::npos) << malformed;
    EXPECT_EQ(malformed.find(userSeed), std::string::npos) << malformed;

    // Without credentials this daemon admits nobody.
    const RunResult anonymous = RunProgram(WatchArgs({"--list"}), {daemon});
    EXPECT_EQ(anonymous.exitCode, 1);
    EXPECT_NE(anonymous.err.find("Authorization Violation"), std::string::npos) << anonymous.err;
}

TEST(Secrets, TheSeedOfTheNKeyFileNeverShows)
{
    const NKeyPair user(veskcore::NKeyRole::User);
    const std::string userSeed = user.UserSeed();
    const std::string strangerSeed = NKeyPair(veskcore::NKeyRole::User).UserSeed();
    NatsServer server("authorization {\n  users: [ { nkey: " + user.PublicKey() + " } ]\n}\n");
    TempDir dir;
    std::string brokenSeed = userSeed;
    // Its checksum fails. Not the last character, whose last two bits are padding, which a
    // decoder drops: a seed whose last character is A is the same seed with B there.
    brokenSeed[20] = brokenSeed[20] == 'A' ? 'B' : 'A';
    const std::string daemon = "VESK_DAEMON=" + server.Url();

    const std::string working = EverythingShownByAWorkingRun({daemon, "VESK_NKEY=" + dir.Write("user.nk", userSeed)});
    if (HasFailure()) ADD_FAILURE() << "the daemon's log:\n" << server.Log();
    EXPECT_EQ(working.find(userSeed), std::string::npos) << working;
    const std::string refused =
        EverythingShownByAFailedConnection({daemon, "VESK_NKEY=" + dir.Write("stranger.nk", strangerSeed)}, server.Url());
    EXPECT_EQ(refused.find(strangerSeed), std::string::npos) << refused;
    const std::string malformed =
        EverythingShownByAFailedConnection({daemon, "VESK_NKEY=" + dir.Write("broken.nk", brokenSeed)}, "");
    EXPECT_EQ(malformed.find(brokenSeed), std::string::npos) << malformed;
}

// The lines of a PEM file between its markers.
std::vector<std::string> PemBody(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> body;
    for (std::string line; std::getline(file, line);)
        if (line.rfind("-----", 0) != 0) body.push_back(line);
    EXPECT_FALSE(body.empty()) << path;
    return body;
}

// A daemon that verifies clients; "client" has a certificate from its authority, whose private
// key is the secret here.
TEST(Secrets, TheClientsPrivateKeyNeverShows)
{
    TempDir dir;
    const std::string& path = dir.Path();
    ASSERT_TRUE(MakeAuthority(path, "authority") && MakeCertificate(path, "server", "authority") &&
                MakeCertificate(path, "client", "authority") && MakeCertificate(path, "other", "authority"));
    NatsServer server("tls {\n  cert_file: \"" + path + "/server.pem\"\n  key_file: \"" + path +
                      "/server.key\"\n  ca_file: \"" + path + "/authority.pem\"\n  verify: true\n}\n");
    const std::string url = "tls://127.0.0.1:" + std::to_string(server.Port());
    const auto env = [&](const std::string& key) {
        return std::vector<std::string>{"VESK_DAEMON=" + url, "VESK_TLS_CA=" + path + "/authority.pem",
                                        "VESK_TLS_CERT=" + path + "/client.pem", "VESK_TLS_KEY=" + key};
    };
    const std::vector<std::string> body = PemBody(path + "/client.key");
    // The client's key, cut short: a PEM block that holds no key.
    std::string damaged = "-----BEGIN PRIVATE KEY-----\n";
    for (const std::string& line : body) damaged += line.substr(0, line.size() / 2) + "\n";
    damaged += "-----END PRIVATE KEY-----\n";
    const auto noLineOfTheKey = [&](const std::string& shown) {
        for (const std::string& line : body)
            EXPECT_EQ(shown.find(line.substr(0, line.size() / 2)), std::string::npos) << shown;
    };

    noLineOfTheKey(EverythingShownByAWorkingRun(env(path + "/client.key")));
    noLineOfTheKey(EverythingShownByAFailedConnection(env(path + "/other.key"), ""));  // not the certificate's key
    noLineOfTheKey(EverythingShownByAFailedConnection(env(dir.Write("damaged.key", damaged)), ""));
}

TEST(Secrets, TheSeedNeverShowsWhenNoDaemonAnswers)
{
    const NatsOperator logins;
    TempDir dir;
    const std::string user = dir.Write("user.creds", logins.UserCredentials());
    const std::string url = "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::string shown = EverythingShownByAFailedConnection({"VESK_DAEMON=" + url, "VESK_CREDS=" + user}, url);
    EXPECT_EQ(shown.find(logins.UserSeed()), std::string::npos) << shown;
}

}  // namespace
