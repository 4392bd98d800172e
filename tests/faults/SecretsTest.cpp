// A password (also percent-encoded), a token, the seed of a credentials or NKey file or a
// client's private key never shows: not in the output, not in an error text, not in the trace,
// whether the connection works or fails.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/support/TempDir.h"
#include "tests/support/Openssl.h"
#include "tests/watch/WatchE2E.h"

namespace {

// Decentralised authentication: an operator, its system account, and one account with one
// user, made once for these tests in the form that nsc gives them (ed25519 NKeys; each JWT
// signed by its issuer, issued 2023-11-14, without expiry). They open nothing but a server
// started with OperatorConfig(). kStrangerSeed is a user key that no account has signed.
const char kOperatorJwt[] =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJuYW1lIjoidmVzay10ZXN0Iiwic3ViIjoiT0JDS"
    "k02UTdNQk1QQlFSTVpUTDRVTlBIM0NQU002U1hJUFJNUlFIR1oyRTNTTU5BVEVCTDc0S1IiLCJuYXRzIjp7InR5c"
    "GUiOiJvcGVyYXRvciIsInZlcnNpb24iOjJ9LCJpYXQiOjE3MDAwMDAwMDAsImlzcyI6Ik9CQ0pNNlE3TUJNUEJRU"
    "k1aVEw0VU5QSDNDUFNNNlNYSVBSTVJRSEdaMkUzU01OQVRFQkw3NEtSIiwianRpIjoiTURSSEFTSU5DUVhLRVhHM"
    "lRLN1ZOQVZFVFZGVDZENlhOTlczSlVNTzNZN1daRUtVUVZTQSJ9.fMX_yFTEVPPfUohLfZDS98S5alQNQxVpz5Eu"
    "edAR7MMVPGJWpNCwbxH1sHHe-tXoe5SmliW_P9TyEZ-CyMlgAA";
const char kSystemAccount[] = "AAMFOGRPUWE5QJJ5OEBVSRQWRREZS7246OLIALZDTO655A2JTXTZA3UJ";
const char kSystemAccountJwt[] =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJuYW1lIjoiU1lTIiwic3ViIjoiQUFNRk9HUlBVV"
    "0U1UUpKNU9FQlZTUlFXUlJFWlM3MjQ2T0xJQUxaRFRPNjU1QTJKVFhUWkEzVUoiLCJuYXRzIjp7ImxpbWl0cyI6e"
    "yJzdWJzIjotMSwiZGF0YSI6LTEsInBheWxvYWQiOi0xLCJpbXBvcnRzIjotMSwiZXhwb3J0cyI6LTEsIndpbGRjY"
    "XJkcyI6dHJ1ZSwiY29ubiI6LTEsImxlYWYiOi0xfSwiZGVmYXVsdF9wZXJtaXNzaW9ucyI6eyJwdWIiOnt9LCJzd"
    "WIiOnt9fSwidHlwZSI6ImFjY291bnQiLCJ2ZXJzaW9uIjoyfSwiaWF0IjoxNzAwMDAwMDAwLCJpc3MiOiJPQkNKT"
    "TZRN01CTVBCUVJNWlRMNFVOUEgzQ1BTTTZTWElQUk1SUUhHWjJFM1NNTkFURUJMNzRLUiIsImp0aSI6IlNLSjRQM"
    "0hNUTU0MzdCWkxYQVZET1FCR1AyRUFRTlVPRFpJSk02RExRRUFINUNOVUQyQkEifQ.qf2xsFwcKEZz0GuGT9-0Nr"
    "b-VHW_OQSROe9pBQ39gwcIueY1GdOJI3vDX3EarDNdfn4lH8PdofOgHMaKd9wRBQ";
const char kAccount[] = "ABFIAVUEH6JHH25NOATNCEI6AQTI7OVD2QQ7BX3FXJZMLD32FDBV5XPN";
const char kAccountJwt[] =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJuYW1lIjoidmVzayIsInN1YiI6IkFCRklBVlVFS"
    "DZKSEgyNU5PQVROQ0VJNkFRVEk3T1ZEMlFRN0JYM0ZYSlpNTEQzMkZEQlY1WFBOIiwibmF0cyI6eyJsaW1pdHMiO"
    "nsic3VicyI6LTEsImRhdGEiOi0xLCJwYXlsb2FkIjotMSwiaW1wb3J0cyI6LTEsImV4cG9ydHMiOi0xLCJ3aWxkY"
    "2FyZHMiOnRydWUsImNvbm4iOi0xLCJsZWFmIjotMX0sImRlZmF1bHRfcGVybWlzc2lvbnMiOnsicHViIjp7fSwic"
    "3ViIjp7fX0sInR5cGUiOiJhY2NvdW50IiwidmVyc2lvbiI6Mn0sImlhdCI6MTcwMDAwMDAwMCwiaXNzIjoiT0JDS"
    "k02UTdNQk1QQlFSTVpUTDRVTlBIM0NQU002U1hJUFJNUlFIR1oyRTNTTU5BVEVCTDc0S1IiLCJqdGkiOiJSVUdaV"
    "URJVzRBMzNJNUY1VElVV1BMS0tHT0wyR0hWVDdDT0JJWkwyUVg3VlFaNVBNQkFRIn0.sCEEEYTIHZptZ0zsxmWet"
    "Bc_x-IFoS2qTr5QARrDHoF51iOYOer15-ka2Zlv_U1hIbaenOkM4Tog4YZ8t3zTBA";
const char kUserJwt[] =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJuYW1lIjoid2F0Y2hlciIsInN1YiI6IlVCNDZOU"
    "ElVVE1KVU9YWFFXR1JGRFIzMkY0QjdWSFRUUTZTVlNYNjRWWEpJS1pDUDVEQ0NINEVHIiwibmF0cyI6eyJwdWIiO"
    "nt9LCJzdWIiOnt9LCJzdWJzIjotMSwiZGF0YSI6LTEsInBheWxvYWQiOi0xLCJ0eXBlIjoidXNlciIsInZlcnNpb"
    "24iOjJ9LCJpYXQiOjE3MDAwMDAwMDAsImlzcyI6IkFCRklBVlVFSDZKSEgyNU5PQVROQ0VJNkFRVEk3T1ZEMlFRN"
    "0JYM0ZYSlpNTEQzMkZEQlY1WFBOIiwianRpIjoiQ1k3TjdXUEhORlgyWFlZNUI3WlhLSklYRlRFN0dVT0FJTDdSV"
    "UhZQTJRQTU3R0xCQ0haUSJ9.dzJF_Nu_zObdg-KH4wor5r9awOq7wPEWAzakI0sRMTpy_4KsFyCzgcTlAgsifqyL"
    "1dAVL0B2xT2CJsaMmjAhDw";
const char kUserSeed[] = "SUAKHFU5WRRV7Z3PDWC5YQUSYK64FJPGFMR4IN3YJRYWIAPGKZBA3BEUYU";
const char kUserPublicKey[] = "UB46NPIUTMJUOXXQWGRFDR32F4B7VHTTQ6SVSX64VXJIKZCP5DCCH4EG";  // as kUserJwt names it
const char kStrangerSeed[] = "SUADREFCJ4QOKCT5MMEEGIPFOAOY7Y32DQ3IC6JKCKISCMKH67GFECKSGA";

std::string OperatorConfig()
{
    return std::string("operator: ") + kOperatorJwt + "\nsystem_account: " + kSystemAccount +
           "\nresolver: MEMORY\nresolver_preload: {\n  " + kSystemAccount + ": " + kSystemAccountJwt + "\n  " +
           kAccount + ": " + kAccountJwt + "\n}\n";
}

// A credentials file as nsc writes it.
std::string Credentials(const std::string& jwt, const std::string& seed)
{
    return "-----BEGIN NATS USER JWT-----\n" + jwt +
           "\n------END NATS USER JWT------\n\n"
           "************************* IMPORTANT *************************\n"
           "NKEY Seed printed below can be used to sign and prove identity.\n"
           "NKEYs are sensitive and should be treated as secrets.\n\n"
           "-----BEGIN USER NKEY SEED-----\n" +
           seed + "\n------END USER NKEY SEED------\n\n*************************************************************\n";
}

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

TEST(Secrets, TheSeedOfTheCredentialsFileNeverShows)
{
    NatsServer server(OperatorConfig());
    TempDir dir;
    const std::string user = dir.Write("user.creds", Credentials(kUserJwt, kUserSeed));
    const std::string stranger = dir.Write("stranger.creds", Credentials(kUserJwt, kStrangerSeed));
    std::string brokenSeed = kUserSeed;
    brokenSeed.back() = brokenSeed.back() == 'A' ? 'B' : 'A';  // its checksum fails
    const std::string broken = dir.Write("broken.creds", Credentials(kUserJwt, brokenSeed));
    const std::string daemon = "VESK_DAEMON=" + server.Url();

    const std::string working = EverythingShownByAWorkingRun({daemon, "VESK_CREDS=" + user});
    // A refusal of these credentials (seen once, under load) has only the daemon's word for why.
    if (HasFailure()) ADD_FAILURE() << "the daemon's log:\n" << server.Log();
    EXPECT_EQ(working.find(kUserSeed), std::string::npos) << working;
    const std::string refused = EverythingShownByAFailedConnection({daemon, "VESK_CREDS=" + stranger}, server.Url());
    EXPECT_EQ(refused.find(kStrangerSeed), std::string::npos) << refused;
    const std::string malformed = EverythingShownByAFailedConnection({daemon, "VESK_CREDS=" + broken}, "");
    EXPECT_EQ(malformed.find(brokenSeed), std::string::npos) << malformed;
    EXPECT_EQ(malformed.find(kUserSeed), std::string::npos) << malformed;

    // Without credentials this daemon admits nobody.
    const RunResult anonymous = RunProgram(WatchArgs({"--list"}), {daemon});
    EXPECT_EQ(anonymous.exitCode, 1);
    EXPECT_NE(anonymous.err.find("Authorization Violation"), std::string::npos) << anonymous.err;
}

TEST(Secrets, TheSeedOfTheNKeyFileNeverShows)
{
    NatsServer server(std::string("authorization {\n  users: [ { nkey: ") + kUserPublicKey + " } ]\n}\n");
    TempDir dir;
    std::string brokenSeed = kUserSeed;
    brokenSeed.back() = brokenSeed.back() == 'A' ? 'B' : 'A';  // its checksum fails
    const std::string daemon = "VESK_DAEMON=" + server.Url();

    const std::string working = EverythingShownByAWorkingRun({daemon, "VESK_NKEY=" + dir.Write("user.nk", kUserSeed)});
    EXPECT_EQ(working.find(kUserSeed), std::string::npos) << working;
    const std::string refused =
        EverythingShownByAFailedConnection({daemon, "VESK_NKEY=" + dir.Write("stranger.nk", kStrangerSeed)}, server.Url());
    EXPECT_EQ(refused.find(kStrangerSeed), std::string::npos) << refused;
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
    TempDir dir;
    const std::string user = dir.Write("user.creds", Credentials(kUserJwt, kUserSeed));
    const std::string url = "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::string shown = EverythingShownByAFailedConnection({"VESK_DAEMON=" + url, "VESK_CREDS=" + user}, url);
    EXPECT_EQ(shown.find(kUserSeed), std::string::npos) << shown;
}

}  // namespace
