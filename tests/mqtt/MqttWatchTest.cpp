// vesk-watch on an MQTT broker end to end: the real program, a real mosquitto and the broker's
// own mosquitto_pub.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "MqttE2E.h"
#include "tests/support/Openssl.h"

namespace {

const std::string kClosing = "Termination signal detected.  Revoking subscriptions\nDone\n";

// Ends `watch` with SIGTERM and gives back its standard output.
std::string Ended(ChildProcess& watch)
{
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0) << watch.Stderr();
    return watch.Stdout();
}

TEST(MqttWatch, ShowsEachEventWithItsQosRetainFlagAndUserPropertiesInExactLines)
{
    MosquittoBroker broker;
    ChildProcess watch(WatchArgs({"--attrs", "orders/#"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("<orders/#> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout() << watch.Stderr();
    MosquittoPub(broker, {"-t", "orders/eu", "-m", "first", "-q", "1", "-D", "publish", "user-property", "Size", "XL",
                          "-D", "publish", "user-property", "Colour", "red"});
    MosquittoPub(broker, {"-t", "orders/us/east", "-m", "second", "-r", "-D", "publish", "user-property",
                          "Vesk-Event-Id", "order-7", "-D", "publish", "response-topic", "replies/7"});
    ASSERT_TRUE(watch.WaitForStdout("data: second\n"));
    EXPECT_EQ(Ended(watch), WatchOpening({"orders/#"}) +
                                "<orders/#> PUBLISHER STATE: NOT CONNECTED\n"
                                "<orders/#> EVENT: channel='orders/eu' event-id='1'\n"
                                "-->> Colour: red\n"
                                "-->> Size: XL\n"
                                "-->> qos: 1\n"
                                "-->> retain: 0\n"
                                "-->> data: first\n"
                                "<orders/#> EVENT: channel='orders/us/east' event-id='order-7'\n"
                                "-->> Vesk-Event-Id: order-7\n"
                                "-->> qos: 0\n"
                                "-->> retain: 1\n"
                                "-->> reply: replies/7\n"
                                "-->> data: second\n" +
                                kClosing);
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(MqttWatch, DoesNotReplayWhatTheBrokerRetainedBeforeTheSubscription)
{
    MosquittoBroker broker;
    MosquittoPub(broker, {"-t", "state/door", "-m", "open", "-r"});
    ChildProcess watch(WatchArgs({"state/door"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("<state/door> PUBLISHER STATE: NOT CONNECTED\n"));
    MosquittoPub(broker, {"-t", "state/door", "-m", "closed"});
    ASSERT_TRUE(watch.WaitForStdout("EVENT:"));
    const std::string out = Ended(watch);
    EXPECT_EQ(CountOf(out, "EVENT:"), 1u) << out;
    EXPECT_NE(out.find("<state/door> EVENT: channel='state/door' event-id='1'\n"), std::string::npos) << out;
}

// Which topics a filter hears, and that each hears every one of its own once, in order.
TEST(MqttWatch, FiltersHearTheTopicsThatTheyCoverAndNoOthers)
{
    struct Case {
        std::string filter;
        std::vector<std::string> heard;
    };
    const std::vector<std::string> topics{"a", "a/b", "a/b/c", "a/x/c", "b/b", "/a"};
    const std::vector<Case> cases{
        {"a/b", {"a/b"}},
        {"a/+", {"a/b"}},
        {"a/+/c", {"a/b/c", "a/x/c"}},
        {"a/#", {"a", "a/b", "a/b/c", "a/x/c"}},
        {"+/b", {"a/b", "b/b"}},
        {"#", {"a", "a/b", "a/b/c", "a/x/c", "b/b", "/a"}},
        {"/+", {"/a"}},
    };
    MosquittoBroker broker;
    std::vector<std::string> filters;
    for (const Case& each : cases) filters.push_back(each.filter);
    std::vector<std::string> args{"--attrs"};
    args.insert(args.end(), filters.begin(), filters.end());
    ChildProcess watch(WatchArgs(args), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    for (const std::string& topic : topics) MosquittoPub(broker, {"-t", topic, "-m", topic});
    MosquittoPub(broker, {"-t", "end", "-m", "end"});
    ASSERT_TRUE(watch.WaitForStdout("<#> EVENT: channel='end'"));
    const std::string out = Ended(watch);
    for (const Case& each : cases) {
        std::vector<std::string> heard;
        const std::string prefix = "<" + each.filter + "> EVENT: channel='";
        for (const std::string& line : Lines(out))
            if (line.rfind(prefix, 0) == 0) heard.push_back(line.substr(prefix.size(), line.find('\'', prefix.size()) - prefix.size()));
        if (each.filter == "#") heard.pop_back();  // "end"
        EXPECT_EQ(heard, each.heard) << each.filter << "\n" << out;
    }
}

TEST(MqttWatch, EscapesHostileTopicsAndPayloads)
{
    MosquittoBroker broker;
    ChildProcess watch(WatchArgs({"--attrs", "#"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n"));
    // The broker takes no control character in a topic or a property, only in a payload.
    MosquittoPub(broker, {"-t", "hostile/\u202Eevil", "-m", "\x1B]0;owned\x07\x1B[2J\\ end\n", "-D", "publish",
                          "user-property", "X-Note\u200B", "\u2066red"});
    ASSERT_TRUE(watch.WaitForStdout("\\ end\\n\n"));
    const std::string out = Ended(watch);
    EXPECT_NE(out.find("<#> EVENT: channel='hostile/\\u{202E}evil' event-id='1'\n"
                       "-->> X-Note\\u{200B}: \\u{2066}red\n"
                       "-->> qos: 0\n"
                       "-->> retain: 0\n"
                       "-->> data: \\x1B]0;owned\\x07\\x1B[2J\\\\ end\\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1B'), std::string::npos);
}

// A name that MQTT does not take is refused before anything goes to the broker, by vesk-watch
// and vesk-publish in the same words.
TEST(MqttWatch, RefusesWhatIsNoTopicInTheSameWordsAsVeskPublish)
{
    struct Case {
        std::string name;
        std::string watchReason;    // "" when a subscription takes it
        std::string publishReason;  // "" when a publication takes it
    };
    const std::vector<Case> cases{
        {"a/#/b", "'#' may only stand as the last level", "a wildcard ('+' or '#') cannot be published to"},
        {"a/b+", "a wildcard must stand alone as a level", "a wildcard ('+' or '#') cannot be published to"},
        {"a\tb", "it contains a control character", "it contains a control character"},
        {"a\xFF", "it is not well-formed UTF-8", "it is not well-formed UTF-8"},
        {"$SYS/x", "", "a topic starting with '$' is the broker's own"},
    };
    MosquittoBroker broker;
    for (const Case& each : cases) {
        const std::string shown = each.name == "a\tb" ? "a\\tb" : each.name == "a\xFF" ? "a\\xFF" : each.name;
        const std::string stated = "'" + shown + "' is not a valid channel name: ";
        if (!each.watchReason.empty()) {
            ChildProcess watch(WatchArgs({each.name}), DaemonEnv(broker));
            EXPECT_TRUE(watch.WaitForStderr(stated + each.watchReason)) << watch.Stderr();
            EXPECT_TRUE(watch.WaitForStdout(" ... FAILED\n")) << watch.Stdout();
        }
        const RunResult publish = RunProgram(PublishArgs({"--count=1", each.name}), DaemonEnv(broker));
        EXPECT_EQ(publish.exitCode, 1);
        EXPECT_NE(publish.err.find("vesk-publish: " + stated + each.publishReason), std::string::npos) << publish.err;
    }
}

TEST(MqttWatch, ListsTheRetainedTopicsAndTheLivePublishersButNoInternalTopic)
{
    MosquittoBroker broker;
    const RunResult empty = RunProgram(WatchArgs({"--list"}), DaemonEnv(broker));
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_NE(empty.out.find("Found 0 channels in daemon\n"), std::string::npos) << empty.out;

    MosquittoPub(broker, {"-t", "state/door", "-m", "open", "-r"});
    MosquittoPub(broker, {"-t", "state/window", "-m", "shut", "-r"});
    MosquittoPub(broker, {"-t", "passing/by", "-m", "not retained"});
    ChildProcess publisher(PublishArgs({"--rate=1", "live/feed", "state/door"}), DaemonEnv(broker));
    ASSERT_TRUE(WaitUntil([&] { return RunProgram(WatchArgs({"--list"}), DaemonEnv(broker)).out.find("live/feed") != std::string::npos; }));
    const RunResult listed = RunProgram(WatchArgs({"--list"}), DaemonEnv(broker));
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n"
                          "Connecting to daemon... OK\n"
                          "Found 3 channels in daemon\n"
                          "> live/feed\n"
                          "> state/door\n"
                          "> state/window\n"
                          "Done\n");
}

TEST(MqttWatch, NeverShowsThePasswordAndFailsWithTheBrokersReason)
{
    MosquittoSetup setup;
    setup.users = {{"watcher", "s3cret-pw"}};
    MosquittoBroker broker(setup);
    const std::string good = "mqtt://watcher:s3cret-pw@127.0.0.1:" + std::to_string(broker.Port());
    const std::string bad = "mqtt://watcher:wrong-pw@127.0.0.1:" + std::to_string(broker.Port());

    ChildProcess watch(WatchArgs({"orders"}), {"VESK_DAEMON=" + good});
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=1", "orders"}), {"VESK_DAEMON=" + good});
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<orders> EVENT: channel='orders' event-id='orders-1'\n"));
    const std::string out = Ended(watch);

    const RunResult refused = RunProgram(WatchArgs({"orders"}), {"VESK_DAEMON=" + bad});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("cannot connect to mqtt://***@127.0.0.1:" + std::to_string(broker.Port()) +
                               ": the broker refused the connection: Not authorized (reason code 135)"),
              std::string::npos)
        << refused.err;
    const RunResult publishRefused = RunProgram(PublishArgs({"--count=1", "orders"}), {"VESK_DAEMON=" + bad});
    EXPECT_NE(publishRefused.exitCode, 0);
    EXPECT_NE(publishRefused.err.find("mqtt://***@127.0.0.1"), std::string::npos) << publishRefused.err;
    for (const std::string& text : {out, watch.Stderr(), refused.out, refused.err, publisher.Stderr(), publishRefused.err}) {
        EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
        EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
    }
}

// mosquitto's acl_file never refuses a subscription (it withholds the messages); its dynamic
// security plugin does, with the reason code in the SUBACK.
TEST(MqttWatch, ASubscriptionThatTheBrokerRefusesFailsWithItsReason)
{
    MosquittoSetup setup;
    setup.dynamicSecurity = R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
                                               "subscribe": false, "unsubscribe": true},
        "clients": [], "anonymousGroup": "anonymous",
        "groups": [{"groupname": "anonymous", "roles": [{"rolename": "watcher"}]}],
        "roles": [{"rolename": "watcher", "acls": [
            {"acltype": "subscribePattern", "topic": "open/#", "allow": true},
            {"acltype": "subscribePattern", "topic": "_VESK/PUBSTATE/open/#", "allow": true},
            {"acltype": "subscribePattern", "topic": "quiet/#", "allow": true}]}]})";
    MosquittoBroker broker(setup);
    ChildProcess watch(WatchArgs({"open/a", "closed/b", "quiet/c"}), DaemonEnv(broker));
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stderr();
    ASSERT_TRUE(watch.WaitForStderr("the publisher state of 'quiet/c' cannot be known")) << watch.Stderr();
    MosquittoPub(broker, {"-t", "open/a", "-m", "allowed"});
    ASSERT_TRUE(watch.WaitForStdout("<open/a> EVENT: channel='open/a' event-id='1'\n"));
    const std::string out = Ended(watch);
    EXPECT_NE(out.find("Subscribing to channel 'closed/b' ... FAILED\n"), std::string::npos) << out;
    EXPECT_NE(watch.Stderr().find("subscription to 'closed/b' refused by the daemon: Not authorized (reason code 135)"),
              std::string::npos)
        << watch.Stderr();
    EXPECT_NE(watch.Stderr().find("vesk-watch: the publisher state of 'quiet/c' cannot be known: the daemon refused its "
                                  "subscription: Not authorized (reason code 135)\n"),
              std::string::npos)
        << watch.Stderr();
    EXPECT_EQ(out.find("<quiet/c> PUBLISHER STATE"), std::string::npos) << out;
}

}  // namespace

namespace {

// mqtts:// with the broker's authority and a client certificate, for a broker that requires one.
TEST(MqttWatch, SpeaksTlsWithAClientCertificateToABrokerThatRequiresOne)
{
    char pattern[] = "/tmp/vesk-mqtt-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_TRUE(MakeAuthority(dir, "ca"));
    ASSERT_TRUE(MakeCertificate(dir, "broker", "ca"));
    ASSERT_TRUE(MakeCertificate(dir, "watcher", "ca"));
    MosquittoSetup setup;
    setup.tlsDirectory = dir;
    MosquittoBroker broker(setup);
    const std::vector<std::string> tls{"VESK_DAEMON=" + broker.Url(), "VESK_TLS_CA=" + dir + "/ca.pem",
                                       "VESK_TLS_CERT=" + dir + "/watcher.pem", "VESK_TLS_KEY=" + dir + "/watcher.key"};

    ChildProcess watch(WatchArgs({"secure/#"}), tls);
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stderr() << broker.Log();
    ChildProcess publisher(PublishArgs({"--count=1", "secure/a"}), tls);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<secure/#> EVENT: channel='secure/a' event-id='secure/a-1'\n"));
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);

    // Without the client certificate the broker ends the handshake.
    const RunResult refused = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=" + broker.Url(), "VESK_TLS_CA=" + dir + "/ca.pem"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("cannot connect to " + broker.Url()), std::string::npos) << refused.err;
    // A certificate setting without TLS is a mistake, said before anything connects.
    const RunResult plain = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=mqtt://127.0.0.1:" + std::to_string(broker.Port()),
                                                               "VESK_TLS_CA=" + dir + "/ca.pem"});
    EXPECT_NE(plain.err.find("VESK_TLS_CA, VESK_TLS_CERT and VESK_TLS_KEY apply to mqtts:// only"), std::string::npos)
        << plain.err;
    std::filesystem::remove_all(dir);
}

// Each way that TLS fails is named as a TLS failure, with OpenSSL's reason, at once: not as a
// broker that did not answer in time; by vesk-publish too.
TEST(MqttWatch, NamesEachTlsFailureWithTheLibrarysReason)
{
    char pattern[] = "/tmp/vesk-mqtt-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_TRUE(MakeAuthority(dir, "ca"));
    ASSERT_TRUE(MakeAuthority(dir, "other"));
    ASSERT_TRUE(MakeCertificate(dir, "broker", "ca"));
    MosquittoSetup setup;
    setup.tlsDirectory = dir;
    MosquittoBroker tls(setup);  // requires a client certificate
    MosquittoBroker plain;
    const std::string plainAsTls = "mqtts://127.0.0.1:" + std::to_string(plain.Port());

    struct Case {
        const char* what;
        std::string daemon;
        std::vector<std::string> settings;
        std::string reason;
        std::string otherwise;  // when the broker's alert cannot be read, "" if never
    };
    const std::vector<Case> cases{
        {"a private authority, and none set", tls.Url(), {}, "certificate verify failed (", ""},
        {"another authority", tls.Url(), {"VESK_TLS_CA=" + dir + "/other.pem"}, "certificate verify failed (", ""},
        // The broker resets the connection after its alert: where the reset overtakes the
        // alert (2 runs in 350 under load) the session broke off with no reason to read.
        {"no client certificate where the broker requires one", tls.Url(), {"VESK_TLS_CA=" + dir + "/ca.pem"},
         "certificate required", "TLS failed: Protocol error"},
        {"a broker that speaks no TLS", plainAsTls, {"VESK_TLS_CA=" + dir + "/ca.pem"}, "unexpected eof", ""},
    };
    for (const Case& each : cases) {
        std::vector<std::string> env{"VESK_DAEMON=" + each.daemon};
        env.insert(env.end(), each.settings.begin(), each.settings.end());
        for (const auto& args : {WatchArgs({"--list"}), WatchArgs({"secure/#"}), PublishArgs({"--count=1", "secure/a"})}) {
            const RunResult run = RunProgram(args, env);
            EXPECT_EQ(run.exitCode, 1) << each.what;
            const std::string named = "cannot connect to " + each.daemon + ": TLS failed: ";
            const size_t at = run.err.find(named);
            ASSERT_NE(at, std::string::npos) << each.what << "\n" << run.err;
            const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
            const bool withReason = line.find(": TLS failed: error:") != std::string::npos && line.find(each.reason) != std::string::npos;
            EXPECT_TRUE(withReason || (!each.otherwise.empty() && line.ends_with(each.otherwise))) << each.what << "\n" << line;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
