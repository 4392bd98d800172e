// Who may reach the daemon and what they may do: TLS with certificates that the test makes,
// and a daemon that forbids one channel to the user.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "tests/faults/TempDir.h"
#include "tests/watch/WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch 0.28.2\n";

// Runs openssl with `args` in `dir`; false, with a test failure, when it fails.
bool Openssl(const TempDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec openssl \"$@\"", dir.Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << "openssl " << args.at(0) << ": " << r.err;
    return r.exitCode == 0;
}

// A certificate authority `name`.pem with its key `name`.key.
bool MakeAuthority(const TempDir& dir, const std::string& name)
{
    return Openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name});
}

// server.pem and server.key for 127.0.0.1, signed by the authority `authority`.
bool MakeServerCertificate(const TempDir& dir, const std::string& authority)
{
    dir.Write("server.ext", "subjectAltName = IP:127.0.0.1\n");
    return Openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) &&
           Openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
                         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
}

// A TLS daemon whose certificate the authority "authority" signed; "stranger" is another one.
class Tls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MakeAuthority(m_dir, "authority") && MakeAuthority(m_dir, "stranger") &&
                    MakeServerCertificate(m_dir, "authority"));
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
