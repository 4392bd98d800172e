/*
 * Checks how a connector comes to a daemon and what is reported when it cannot. The tests pass a
 * daemon setting to TryConnectShared or ConnectShared and then look at the connector or at the
 * text of LastError, in which user names, passwords and tokens must be masked. Connectors are
 * shared as long as a reference lives, so tests that need a second, separate connection release
 * the first by closing a block.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BusClient.h"
#include "tests/support/NatsServer.h"

namespace {

// The variable belongs to the whole process. Removing it here keeps a certificate bundle from
// reaching the next test even when a failed assertion leaves the TLS test early.
class ConnectTest : public testing::Test {
protected:
    void TearDown() override { unsetenv("VESK_TLS_CA"); }
};

// A certificate authority and a server certificate for 127.0.0.1 that it signed, made with
// openssl in a directory of their own, removed with the object.
class TestCertificates {
public:
    TestCertificates()
    {
        // mkdtemp replaces the six X in place, so it needs a writable buffer and leaves the final
        // name in it.
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-tls-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a directory for the certificates";
            return;
        }
        // Set only after the directory exists: an empty value tells the destructor that there is
        // nothing to remove.
        m_dir = pattern;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // openssl reads it. The entry gives the certificate the IP address that clients connect
        // to.
        std::ofstream(m_dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\n";
        // The order matters: the first step makes the authority's key and certificate, the second
        // the server's key and signing request, and the third signs that request with the files of
        // both.
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=vesk test authority",
             "-keyout", Path("ca.key"), "-out", Path("ca.pem")},
            {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", Path("server.key"), "-out",
             Path("server.csr")},
            {"openssl", "x509", "-req", "-days", "1", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
             "-CAcreateserial", "-extfile", Path("server.ext"), "-out", Path("server.pem")},
        };
        // A failure does not stop the loop, so steps that depend on the failed one report theirs
        // too. step[1] is the openssl subcommand, "req" or "x509".
        for (const auto& step : steps) {
            const RunResult result = RunProgram(step);
            if (result.exitCode != 0) ADD_FAILURE() << step[1] << " failed: " << result.err;
        }
    }
    ~TestCertificates()
    {
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }

    std::string Path(const std::string& file) const { return m_dir + "/" + file; }

private:
    std::string m_dir;
};

std::string unusedUrl(const std::string& userInfo = "")
{
    return "nats://" + userInfo + "127.0.0.1:" + std::to_string(FreeLoopbackPort());
}

}  // namespace

TEST_F(ConnectTest, FailsWithTheLibrarysReasonWhenNoDaemonListens)
{
    // Kept in a variable because the error must quote this very URL, and another call could pick
    // another port.
    const std::string url = unusedUrl();
    draSmartPointer<IVESKConnector> connector;
    EXPECT_FALSE(TryConnectShared(url, connector));
    EXPECT_TRUE(!connector);
    EXPECT_EQ(LastError(), "cannot connect to " + url + ": No server available for connection");
}

TEST_F(ConnectTest, NeverShowsAPasswordOrTokenOfTheDaemonUrl)
{
    // One value has a user and a password, the other a lone token; both must shrink to the same
    // "***".
    for (const char* userInfo : {"alice:Pa55word@", "S3cretToken@"}) {
        const std::string url = unusedUrl(userInfo);
        draSmartPointer<IVESKConnector> connector;
        EXPECT_FALSE(TryConnectShared(url, connector));
        const std::string error = LastError();
        EXPECT_NE(error.find("nats://***@127.0.0.1:"), std::string::npos) << error;
        EXPECT_EQ(error.find("Pa55word"), std::string::npos) << error;
        EXPECT_EQ(error.find("S3cretToken"), std::string::npos) << error;
    }
}

TEST_F(ConnectTest, FailsForAMalformedDaemonSettingWithItsFault)
{
    // Items are counted from 1, and an empty one counts too: between the two commas of the third
    // value lies item 2. Two rows carry a password, so that the check below shows that a rejected
    // setting is masked as well.
    static const struct {
        const char* value;
        const char* fault;
    } cases[] = {
        {"127.0.0.1:4222", "it has no scheme"},
        {"ws://user:Pa55word@127.0.0.1:4222", "item 1 'ws://***@127.0.0.1:4222': its scheme 'ws' is not nats://, tls://, redis://, mqtt:// or mqtts://"},
        {"nats://127.0.0.1:4222,,nats://127.0.0.1:4223", "item 2: it is empty"},
        {"nats://user:Pa55word@:4222", "it has no host"},
        {"nats://127.0.0.1:99999", "its port is not a number from 1 to 65535"},
    };
    for (const auto& c : cases) {
        draSmartPointer<IVESKConnector> connector;
        EXPECT_FALSE(TryConnectShared(c.value, connector)) << c.value;
        const std::string error = LastError();
        EXPECT_NE(error.find("VESK_DAEMON is malformed"), std::string::npos) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
        EXPECT_EQ(error.find("Pa55word"), std::string::npos) << error;
    }
}

TEST_F(ConnectTest, ConnectsWithTheUserAndPasswordOfTheUrlAndHidesThemWhenRefused)
{
    NatsServer server("authorization { user: alice, password: Pa55word }\n");
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    {
        // The block releases this connector. If it still lived, the attempt with the wrong
        // password could be handed the existing connection and would succeed.
        draSmartPointer<IVESKConnector> connector;
        EXPECT_TRUE(TryConnectShared("nats://alice:Pa55word@" + host, connector)) << LastError();
    }
    draSmartPointer<IVESKConnector> connector;
    EXPECT_FALSE(TryConnectShared("nats://alice:WrongPa55@" + host, connector));
    const std::string error = LastError();
    EXPECT_NE(error.find("cannot connect to nats://***@" + host + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("Authorization"), std::string::npos) << error;
    EXPECT_EQ(error.find("WrongPa55"), std::string::npos) << error;
}

TEST_F(ConnectTest, EveryHelperHandsOutTheSameConnectorWhichOutlivesThem)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> first;
    draSmartPointer<IVESKConnector> second;
    ConnectShared(server.Url(), first);
    ConnectShared(server.Url(), second);
    ASSERT_FALSE(!first);
    // Compares the addresses of the objects: both calls must have led to one connector, not to two
    // equal ones.
    EXPECT_EQ(first.operator->(), second.operator->());
    kovStringArray channels;
    EXPECT_TRUE(first->GetChannelList(channels)) << LastError();
}

TEST_F(ConnectTest, ConnectsAnewAfterTheLastReferenceWasReleased)
{
    NatsServer firstServer;
    NatsServer secondServer;
    NatsClient other(secondServer.Url());
    other.Subscribe("only.on.second");
    other.Flush();
    {
        // The only reference ends with the block. Were the old connector kept, the list below
        // would come from the first server, where nobody subscribed to "only.on.second".
        draSmartPointer<IVESKConnector> connector;
        ConnectShared(firstServer.Url(), connector);
    }
    draSmartPointer<IVESKConnector> connector;
    ConnectShared(secondServer.Url(), connector);
    ASSERT_FALSE(!connector);
    kovStringArray channels;
    ASSERT_TRUE(connector->GetChannelList(channels)) << LastError();
    ASSERT_EQ(channels.GetCount(), 1u);
    EXPECT_STREQ(channels[0], "only.on.second");
}

TEST_F(ConnectTest, TriesEveryServerOfTheList)
{
    NatsServer server;
    draSmartPointer<IVESKConnector> connector;
    // Nobody listens at the first item, so success means that the second was tried.
    EXPECT_TRUE(TryConnectShared(unusedUrl() + "," + server.Url(), connector)) << LastError();
}

TEST_F(ConnectTest, ConnectsOverTlsWithTheGivenCaBundle)
{
    TestCertificates certificates;
    NatsServer server("tls { cert_file: \"" + certificates.Path("server.pem") + "\", key_file: \"" +
                      certificates.Path("server.key") + "\" }\n");
    const std::string url = "tls://127.0.0.1:" + std::to_string(server.Port());
    {
        // Has to be set before the connection is made, which needs the test authority to accept
        // the server's certificate.
        setenv("VESK_TLS_CA", certificates.Path("ca.pem").c_str(), 1);
        draSmartPointer<IVESKConnector> connector;
        ASSERT_TRUE(TryConnectShared(url, connector)) << LastError();
        draSmartPointer<IVESKSubscription> subscription;
        EXPECT_TRUE(connector->Subscribe("over.tls", 1, &subscription)) << LastError();
    }
    // The first connector is gone by now, so the same URL needs a new handshake, this time without
    // the authority that signed the certificate.
    unsetenv("VESK_TLS_CA");
    draSmartPointer<IVESKConnector> connector;
    EXPECT_FALSE(TryConnectShared(url, connector));
    // A search backwards from position 0 finds the text only at the very start. The reason after
    // the colon is left open.
    EXPECT_EQ(LastError().rfind("cannot connect to " + url + ": ", 0), 0u) << LastError();
}
