// Who may reach the daemon and what they may do: TLS with certificates that the test makes,
// a daemon that verifies its clients' certificates, one that knows its user by an NKey that
// the test makes, one that trusts an operator that the test makes (also across a restart), a
// password that must be percent-encoded, and a daemon that forbids one channel to the user.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>

#include "tests/support/NatsLogins.h"
#include "tests/support/Openssl.h"
#include "tests/support/TempDir.h"
#include "tests/watch/WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";

// A TLS daemon whose certificate the authority "authority" signed; "stranger" is another one.
class Tls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MakeAuthority(m_dir.Path(), "authority") && MakeAuthority(m_dir.Path(), "stranger") &&
                    MakeCertificate(m_dir.Path(), "server", "authority"));
        m_server = std::make_unique<NatsServer>("tls {\n  cert_file: \"" + m_dir.Path() + "/server.pem\"\n  key_file: \"" +
                                                m_dir.Path() + "/server.key\"\n}\n");
    }

    std::string Daemon() const { return "VESK_DAEMON=tls://127.0.0.1:" + std::to_string(m_server->Port()); }
    std::vector<std::string> Trusted() const { return {Daemon(), "VESK_TLS_CA=" + m_dir.Path() + "/authority.pem"}; }

    TempDir m_dir;
    std::unique_ptr<NatsServer> m_server;
};

TEST_F(Tls, TheRightAuthorityIsAcceptedAndAWrongOneRefusedWithTheReason)
{
    const TempDir& dir = m_dir;
    const NatsServer& server = *m_server;
    const std::string daemon = Daemon();
    const std::vector<std::string> trusted = Trusted();

    ChildProcess watch(WatchArgs({"secure"}), trusted);
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=1", "secure"}), trusted);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_TRUE(watch.WaitForStdout("<secure> EVENT: channel='secure' event-id='secure-1'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), "");

    static const struct {
        const char* what;
        std::vector<std::string> authority;
    } refusals[] = {
        {"another authority", {"VESK_TLS_CA=" + dir.Path() + "/stranger.pem"}},
        {"the system's authorities", {}},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        std::vector<std::string> env{daemon};
        env.insert(env.end(), refusal.authority.begin(), refusal.authority.end());
        const RunResult r = RunProgram(WatchArgs({"secure"}), env);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + "Connecting to daemon... FAILED\n");
        const std::vector<std::string> err = Lines(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0], "Failed to initialise shared connector");
        EXPECT_NE(err[1].find("tls://127.0.0.1:" + std::to_string(server.Port())), std::string::npos) << err[1];
        EXPECT_NE(err[1].find("SSL handshake error"), std::string::npos) << err[1];
        EXPECT_NE(err[1].find("unable to get local issuer certificate"), std::string::npos) << err[1];
    }
}

// A burst larger than the watcher takes in at a time, over TLS: the watcher stops and resumes
// reading many times, and data that the TLS layer has already taken off the socket must not
// wait for more to arrive.
TEST_F(Tls, ABurstArrivesWholeAndInOrder)
{
    constexpr int kEvents = 150000;
    ChildProcess watch(WatchArgs({"secure"}), Trusted());
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=" + std::to_string(kEvents), "--rate=0", "--size=300", "secure"}),
                           Trusted());
    EXPECT_EQ(publisher.Wait(120), 0) << publisher.Stderr();
    const std::string last = "<secure> EVENT: channel='secure' event-id='secure-" + std::to_string(kEvents) + "'\n";
    EXPECT_TRUE(watch.WaitForStdout(last, 120));
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(30), 0);
    int next = 1;
    for (const std::string& line : Lines(watch.Stdout())) {
        if (line.rfind("<secure> EVENT: ", 0) != 0) continue;
        ASSERT_EQ(line, "<secure> EVENT: channel='secure' event-id='secure-" + std::to_string(next) + "'");
        ++next;
    }
    EXPECT_EQ(next, kEvents + 1);
    EXPECT_EQ(watch.Stdout().find("CONNECTION STATE"), std::string::npos) << "the daemon cut the watcher off";
    EXPECT_EQ(watch.Stderr(), "");
}

// Runs a watcher of `channel` and a publisher of one event on it, both with `env`; true when
// the event arrived.
bool AnEventReachesTheWatcher(const std::vector<std::string>& env, const std::string& channel)
{
    ChildProcess watch(WatchArgs({channel}), env);
    EXPECT_TRUE(watch.WaitForStdout("Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=1", channel}), env);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    const bool arrived =
        watch.WaitForStdout("<" + channel + "> EVENT: channel='" + channel + "' event-id='" + channel + "-1'\n");
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), "");
    return arrived;
}

// Runs both programs with `env` and expects each to fail with one of `reasons`.
void ExpectBothProgramsRefusedWith(const std::vector<std::string>& env, const std::vector<std::string>& reasons)
{
    const auto known = [&](const std::string& reason) {
        return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
    };
    const RunResult watch = RunProgram(WatchArgs({"--list"}), env);
    EXPECT_EQ(watch.exitCode, 1);
    EXPECT_EQ(watch.out, kBanner + "Connecting to daemon... FAILED\n");
    const std::vector<std::string> err = Lines(watch.err);
    ASSERT_EQ(err.size(), 2u) << watch.err;
    EXPECT_EQ(err[0], "Failed to initialise shared connector");
    EXPECT_TRUE(known(err[1])) << err[1];
    const std::string program = "vesk-publish: ";
    const RunResult publisher = RunProgram(PublishArgs({"--count=1", "refused"}), env);
    EXPECT_EQ(publisher.exitCode, 1);
    EXPECT_EQ(publisher.err.rfind(program, 0), 0u) << publisher.err;
    EXPECT_TRUE(known(publisher.err.substr(program.size(), publisher.err.size() - program.size() - 1)))
        << publisher.err;
}

// A daemon that verifies its clients' certificates against the authority "authority";
// "client" has a certificate that it signed, "intruder" one of the authority "stranger".
class ClientCertificates : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string& dir = m_dir.Path();
        ASSERT_TRUE(MakeAuthority(dir, "authority") && MakeAuthority(dir, "stranger") &&
                    MakeCertificate(dir, "server", "authority") && MakeCertificate(dir, "client", "authority") &&
                    MakeCertificate(dir, "intruder", "stranger"));
        m_server = std::make_unique<NatsServer>("tls {\n  cert_file: \"" + dir + "/server.pem\"\n  key_file: \"" + dir +
                                                "/server.key\"\n  ca_file: \"" + dir +
                                                "/authority.pem\"\n  verify: true\n}\n");
    }

    std::string Url(const std::string& scheme) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(m_server->Port());
    }
    // The settings of the client `name` ("" for none), connecting with `scheme`.
    std::vector<std::string> Env(const std::string& scheme, const std::string& name) const
    {
        std::vector<std::string> env{"VESK_DAEMON=" + Url(scheme), "VESK_TLS_CA=" + m_dir.Path() + "/authority.pem"};
        if (!name.empty()) {
            env.push_back("VESK_TLS_CERT=" + m_dir.Path() + "/" + name + ".pem");
            env.push_back("VESK_TLS_KEY=" + m_dir.Path() + "/" + name + ".key");
        }
        return env;
    }

    TempDir m_dir;
    std::unique_ptr<NatsServer> m_server;
};

// The daemon requires TLS, so the client library turns to it for a nats:// URL too.
TEST_F(ClientCertificates, AClientWhoseCertificateTheDaemonsAuthoritySignedIsLetInWithEitherScheme)
{
    for (const char* scheme : {"tls", "nats"}) {
        SCOPED_TRACE(scheme);
        EXPECT_TRUE(AnEventReachesTheWatcher(Env(scheme, "client"), "verified"));
    }
}

// nats-server ends the connection after the TLS handshake without a word: the client library
// finds no answer to its first PING, or, when the end comes before its CONNECT went out, it
// cannot write that.
TEST_F(ClientCertificates, AClientWithoutACertificateOrWithAStrangersIsRefused)
{
    for (const char* name : {"", "intruder"}) {
        SCOPED_TRACE(std::string("client: ") + name);
        const std::string failed = "cannot connect to " + Url("tls") + ": ";
        ExpectBothProgramsRefusedWith(Env("tls", name), {failed + "Protocol Error (Expected 'PONG', got '')",
                                                         failed + "IO Error (SSL_write error: (null))"});
    }
}

// The daemon knows the user by its public key and checks the signature of its nonce.
TEST(NKeyUser, TheDaemonsUserIsLetInWithItsSeedAndAStrangerOrNobodyIsRefused)
{
    TempDir dir;
    const NKeyPair user(veskcore::NKeyRole::User);
    dir.Write("user.nk", user.UserSeed() + "\n");
    dir.Write("stranger.nk", NKeyPair(veskcore::NKeyRole::User).UserSeed() + "\n");
    NatsServer server("authorization {\n  users: [ { nkey: " + user.PublicKey() + " } ]\n}\n");
    const std::string daemon = "VESK_DAEMON=" + server.Url();

    EXPECT_TRUE(AnEventReachesTheWatcher({daemon, "VESK_NKEY=" + dir.Path() + "/user.nk"}, "nkey"));
    const std::vector<std::string> refused[] = {{daemon, "VESK_NKEY=" + dir.Path() + "/stranger.nk"}, {daemon}};
    for (const std::vector<std::string>& env : refused) {
        SCOPED_TRACE(env.back());
        ExpectBothProgramsRefusedWith(
            env, {"cannot connect to " + server.Url() + ": Authentication Violation (Authorization Violation)"});
    }
}

// Decentralised authentication: the daemon trusts an operator made by the test, whose account
// signed the user's JWT; the credentials file holds that JWT and the user's seed.
TEST(CredentialsUser, TheOperatorsUserIsListedWatchedAndPublishedToAndAStrangerOrNobodyIsRefused)
{
    TempDir dir;
    const NatsOperator logins;
    const std::string credentials = dir.Write("user.creds", logins.UserCredentials());
    const std::string stranger =
        dir.Write("stranger.creds", CredentialsFile(logins.UserJwt(), NKeyPair(veskcore::NKeyRole::User).UserSeed()));
    NatsServer server(logins.ServerConfig());
    const std::string daemon = "VESK_DAEMON=" + server.Url();

    const std::vector<std::string> user{daemon, "VESK_CREDS=" + credentials};
    {
        ChildProcess watcher(WatchArgs({"listed"}), user);
        ChildProcess publisher(PublishArgs({"--count=0", "listed"}), user);
        ASSERT_TRUE(watcher.WaitForStdout("<listed> PUBLISHER STATE: Connected\n"))
            << watcher.Stdout() << watcher.Stderr() << publisher.Stderr() << "\nthe daemon's log:\n" << server.Log();
        const RunResult list = RunProgram(WatchArgs({"--list"}), user);
        EXPECT_EQ(list.exitCode, 0) << list.err;
        EXPECT_EQ(list.out, kBanner + "Connecting to daemon... OK\nFound 1 channels in daemon\n> listed\nDone\n");
        publisher.Signal(SIGTERM);
        EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
        watcher.Signal(SIGTERM);
        EXPECT_EQ(watcher.Wait(), 0);
    }
    EXPECT_TRUE(AnEventReachesTheWatcher(user, "creds"));

    const std::vector<std::string> refused[] = {{daemon, "VESK_CREDS=" + stranger}, {daemon}};
    for (const std::vector<std::string>& env : refused) {
        SCOPED_TRACE(env.back());
        ExpectBothProgramsRefusedWith(
            env, {"cannot connect to " + server.Url() + ": Authentication Violation (Authorization Violation)"});
    }
}

// The library asks for the JWT and the signature again at every reconnection, on its own
// thread: both programs log in again once the daemon is back.
TEST(Logins, BothProgramsLogInAgainWithTheirNKeyOrCredentialsAfterTheDaemonRestarts)
{
    TempDir dir;
    const NatsOperator logins;
    const NKeyPair nkeyUser(veskcore::NKeyRole::User);
    static const struct {
        const char* what;
        const char* variable;
    } cases[] = {{"an NKey file", "VESK_NKEY"}, {"a credentials file", "VESK_CREDS"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool credentials = std::string(c.variable) == "VESK_CREDS";
        NatsServer server(credentials ? logins.ServerConfig()
                                      : "authorization {\n  users: [ { nkey: " + nkeyUser.PublicKey() + " } ]\n}\n");
        const std::string file = credentials ? dir.Write("user.creds", logins.UserCredentials())
                                             : dir.Write("user.nk", nkeyUser.UserSeed() + "\n");
        const std::vector<std::string> env{"VESK_DAEMON=" + server.Url(), std::string(c.variable) + "=" + file};

        ChildProcess watch(WatchArgs({"again"}), env);
        ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
        ChildProcess stream(PublishArgs({"--rate=20", "--id=stream:", "again"}), env);
        ASSERT_TRUE(watch.WaitForStdout("event-id='stream:1'\n")) << watch.Stdout() << stream.Stderr();
        server.Restart();
        // No report of the connection before it was lost: the first Connected is the reconnection.
        ASSERT_TRUE(watch.WaitForStdout("<again> CONNECTION STATE: Connected\n", 15))
            << watch.Stdout() << watch.Stderr() << "\nthe daemon's log:\n" << server.Log();
        ChildProcess after(PublishArgs({"--count=1", "--id=after:", "again"}), env);
        EXPECT_EQ(after.Wait(), 0) << after.Stderr();
        EXPECT_TRUE(watch.WaitForStdout("event-id='after:1'\n")) << watch.Stdout();
        // Its last flush succeeds only on a connection made again.
        stream.Signal(SIGTERM);
        EXPECT_EQ(stream.Wait(), 0) << stream.Stderr() << "\nthe daemon's log:\n" << server.Log();
        watch.Signal(SIGTERM);
        EXPECT_EQ(watch.Wait(), 0);
        EXPECT_EQ(server.Log().find("authentication error"), std::string::npos) << server.Log();
    }
}

// The user information of a URL is percent-encoded where it must be, and it serves the servers
// that the cluster announces too: the watcher knows only the first and fails over to the second.
TEST(Authorisation, AUserWhosePasswordHasAtAndPercentSignsIsLetInWithItPercentEncodedEvenAfterAFailover)
{
    NatsCluster cluster(2, "authorization {\n  user: \"wat@cher\"\n  password: \"p@ss%w0rd\"\n}\n");
    const auto daemon = [&](int member) {
        return std::vector<std::string>{"VESK_DAEMON=nats://wat%40cher:p%40ss%25w0rd@127.0.0.1:" +
                                        std::to_string(cluster[member].Port())};
    };
    ChildProcess watch(WatchArgs({"guarded"}), daemon(0));
    ASSERT_TRUE(watch.WaitForStdout("<guarded> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout() << watch.Stderr();
    cluster[0].Kill();
    ASSERT_TRUE(watch.WaitForStdout("<guarded> CONNECTION STATE: Connected\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=1", "guarded"}), daemon(1));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_TRUE(watch.WaitForStdout("<guarded> EVENT: channel='guarded' event-id='guarded-1'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(Authorisation, AForbiddenChannelFailsWithTheDaemonsReasonAndTheOthersWork)
{
    NatsServer server(
        "authorization {\n"
        "  users = [\n"
        "    { user: watcher, password: pw, permissions: { subscribe: { deny: [\"forbidden\", \"forbidden.>\"] } } }\n"
        "  ]\n"
        "}\n");
    const std::vector<std::string> env{"VESK_DAEMON=nats://watcher:pw@127.0.0.1:" + std::to_string(server.Port())};
    ChildProcess watch(WatchArgs({"open", "forbidden", "also.*"}), env);
    ASSERT_TRUE(watch.WaitForStdout("'also.*' ... Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=1", "open", "also.x"}), env);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_TRUE(watch.WaitForStdout("<open> EVENT: channel='open' event-id='open-1'\n")) << watch.Stdout();
    EXPECT_TRUE(watch.WaitForStdout("<also.*> EVENT: channel='also.x' event-id='also.x-1'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    const std::string out = watch.Stdout();
    EXPECT_NE(out.find("Subscribing to channel 'open' ... Registering sink... OK\n"
                       "Subscribing to channel 'forbidden' ... FAILED\n"
                       "Subscribing to channel 'also.*' ... Registering sink... OK\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("CONNECTION STATE"), std::string::npos) << out;
    const std::vector<std::string> err = Lines(watch.Stderr());
    ASSERT_EQ(err.size(), 1u) << watch.Stderr();
    EXPECT_NE(err[0].find("Permissions Violation for Subscription to \"forbidden\""), std::string::npos) << err[0];
}

}  // namespace
