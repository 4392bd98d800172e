// Malformed channel names and daemon settings: each is refused with a clear reason, or works,
// and never harms the rest of the run; file settings that cannot serve are refused before
// anything connects.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "tests/faults/SilentListener.h"
#include "tests/support/TempDir.h"
#include "tests/watch/WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";

enum class Outcome { Subscribes, Fails, Either };

// `text` with bytes a terminal would act on made visible, and `longName` (when given and
// long) shortened, for failure messages.
std::string Visible(std::string text, const std::string& longName = "")
{
    if (longName.size() > 100) {
        const std::string placeholder = "<the " + std::to_string(longName.size()) + "-byte name>";
        for (size_t at = text.find(longName); at != std::string::npos; at = text.find(longName, at))
            text.replace(at, longName.size(), placeholder);
    }
    std::string shown;
    for (unsigned char c : text) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        shown += (c < 0x20 && c != '\n') || c >= 0x7F ? std::string(hex) : std::string(1, static_cast<char>(c));
    }
    return shown;
}

// Runs `name` and then the name "next", publishes one event on "next" and stops the watcher;
// `shown` is how the watcher's lines show the name.
void ExpectNameSubscribesOrFailsAloneAndNextWorks(const NatsServer& server, const std::string& name,
                                                  const std::string& shown, Outcome outcome)
{
    ChildProcess watch(WatchArgs({"--monitor", name, "next"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("'next' ... Registering sink... OK\n")) << Visible(watch.Stdout(), name);
    ChildProcess publisher(PublishArgs({"--count=1", "next"}), DaemonEnv(server));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_TRUE(watch.WaitForStdout("<next> EVENT: channel='next' event-id='next-1'\n")) << Visible(watch.Stdout(), name);
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    const std::string out = watch.Stdout();
    const std::string line = "Subscribing to channel '" + shown + "' ... ";
    const bool subscribed = out.find(line + "Registering sink... OK\n") != std::string::npos;
    const bool failed = out.find(line + "FAILED\n") != std::string::npos;
    EXPECT_NE(subscribed, failed) << Visible(out, name);
    if (outcome != Outcome::Either) {
        EXPECT_EQ(subscribed, outcome == Outcome::Subscribes) << Visible(out, name);
    }
    const std::vector<std::string> err = Lines(watch.Stderr());
    if (failed) {
        ASSERT_EQ(err.size(), 1u) << "one reason line: " << Visible(watch.Stderr(), name);
        EXPECT_NE(err[0].find("not a valid channel name"), std::string::npos) << Visible(err[0], name);
    } else {
        EXPECT_EQ(err.size(), 0u) << Visible(watch.Stderr(), name);
    }
    // The other subscription never noticed.
    EXPECT_EQ(out.find("CONNECTION STATE"), std::string::npos) << Visible(out, name);
}

TEST(BadChannelName, EachNameSubscribesOrFailsWithOneReasonAndTheNextNameStillWorks)
{
    static const struct {
        std::string name;
        Outcome outcome;
        std::string shown = "";  // how a line shows the name, when not as it is
    } cases[] = {
        {"", Outcome::Fails},
        {" ", Outcome::Fails},
        {"two words", Outcome::Fails},
        {"tab\there", Outcome::Fails, "tab\\there"},
        {"line\nbreak", Outcome::Fails, "line\\nbreak"},
        {"a..b", Outcome::Fails},
        {".leading", Outcome::Fails},
        {"trailing.", Outcome::Fails},
        {".", Outcome::Fails},
        {">.a", Outcome::Fails},
        {"a.>.b", Outcome::Fails},
        {"a>", Outcome::Fails},
        {"a*.b", Outcome::Fails},
        {"$leading.dollar", Outcome::Either},
        {"$SYS.>", Outcome::Either},
        {std::string(65536, 'x'), Outcome::Either},
        {"bell\x07", Outcome::Fails, "bell\\x07"},
        {"esc\x1b[2J", Outcome::Fails, "esc\\x1B[2J"},
        {"del\x7f", Outcome::Fails, "del\\x7F"},
        {"%n%s", Outcome::Subscribes},
        {"%x%p.%s%n", Outcome::Subscribes},
    };
    NatsServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE("channel name '" + Visible(c.name, c.name) + "'");
        ExpectNameSubscribesOrFailsAloneAndNextWorks(server, c.name, c.shown.empty() ? c.name : c.shown, c.outcome);
    }
}

TEST(BadDaemonSetting, AMalformedOrUnknownUrlFailsTheConnectionWithItsReason)
{
    static const struct {
        std::string value;
        std::string reason;  // a part of the reason line
    } cases[] = {
        {"127.0.0.1:4222", "no scheme"},
        {"http://127.0.0.1:4222", "scheme 'http'"},
        {"ws://127.0.0.1:4222", "scheme 'ws'"},
        {"nats:/127.0.0.1", "no scheme"},
        {"nats://", "no host"},
        {"nats://127.0.0.1:0", "port"},
        {"nats://127.0.0.1:65536", "port"},
        {"nats://127.0.0.1:42x2", "port"},
        {"nats://127.0.0.1:4222/path", "no path"},
        {"nats://[::1", "']'"},
        {"nats://bad host:4222", "host"},
        {"nats://127.0.0.1:4222,", "item 2"},
        {",nats://127.0.0.1:4222", "item 1"},
        {"nats://@127.0.0.1:4222", "user information"},
        {"nats://127.0.0.1:4222,,nats://127.0.0.1:4223", "item 2"},
        {"nats://\x1b[2J:4222", "\\x1B[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("VESK_DAEMON='" + Visible(c.value) + "'");
        const RunResult r = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=" + c.value});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + "Connecting to daemon... FAILED\n");
        const std::vector<std::string> err = Lines(r.err);
        ASSERT_EQ(err.size(), 2u) << Visible(r.err);
        EXPECT_EQ(err[0], "Failed to initialise shared connector");
        EXPECT_NE(err[1].find("VESK_DAEMON"), std::string::npos) << Visible(err[1]);
        EXPECT_NE(err[1].find(c.reason), std::string::npos) << Visible(err[1]);
        EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end(), [](unsigned char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }))
            << Visible(r.err);
    }
}

TEST(BadDaemonSetting, AMalformedBacklogLimitFailsTheStartWithItsNameAndAWellFormedOneWorks)
{
    static const struct {
        std::string value;
        bool valid;
    } cases[] = {
        {"12X", false}, {"-5", false}, {"1.5G", false}, {"M", false}, {"32 M", false}, {"32MB", false},
        {"0x20M", false}, {"99999999999999999999", false},
        // Empty is unset: the default limit.
        {"", true}, {"32M", true}, {"65536k", true}, {"1G", true}, {"268435456", true},
    };
    NatsServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE("VESK_MAX_BACKLOG='" + c.value + "'");
        const RunResult r =
            RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=" + server.Url(), "VESK_MAX_BACKLOG=" + c.value});
        if (c.valid) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out.rfind(kBanner + "Connecting to daemon... OK\n", 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + "Connecting to daemon... FAILED\n");
        const std::vector<std::string> err = Lines(r.err);
        EXPECT_TRUE(std::any_of(err.begin(), err.end(), [](const std::string& line) {
            return line.find("VESK_MAX_BACKLOG") != std::string::npos;
        })) << r.err;
    }
}

TEST(BadDaemonSetting, AListConnectsWhenOnlyItsLastServerAnswers)
{
    NatsServer server;
    SilentListener silent;
    std::string urls;
    for (int i = 0; i < 8; ++i) urls += "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + ",";
    urls += silent.Url() + ", " + server.Url();
    const RunResult r = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=" + urls});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + "Connecting to daemon... OK\nFound 0 channels in daemon\nDone\n");
    EXPECT_EQ(r.err, "");
}

TEST(BadDaemonSetting, AListOfWhichNoServerAnswersFailsWithTheWholeListInItsReason)
{
    const std::string urls = "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort()) +
                             ",nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const RunResult r = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=" + urls});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner + "Connecting to daemon... FAILED\n");
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_NE(err[1].find(urls), std::string::npos) << err[1];
}

// Both programs are refused with `reason` before they connect: no daemon listens at `env`'s
// VESK_DAEMON, which would be the reason otherwise. Neither shows `fileText`, if given.
void ExpectBothProgramsRefusedBeforeConnecting(const std::vector<std::string>& env, const std::string& reason,
                                               const std::string& fileText = "")
{
    const RunResult watch = RunProgram(WatchArgs({"--list"}), env);
    EXPECT_EQ(watch.exitCode, 1);
    EXPECT_EQ(watch.out, kBanner + "Connecting to daemon... FAILED\n");
    EXPECT_EQ(watch.err, "Failed to initialise shared connector\n" + reason + "\n");
    const RunResult publisher = RunProgram(PublishArgs({"--count=1", "c"}), env);
    EXPECT_EQ(publisher.exitCode, 1);
    EXPECT_EQ(publisher.out, "");
    EXPECT_EQ(publisher.err, "vesk-publish: " + reason + "\n");
    if (!fileText.empty()) {
        EXPECT_EQ((watch.out + watch.err + publisher.err).find(fileText), std::string::npos) << "the file's text shows";
    }
}

TEST(BadFileSetting, AFileThatIsMissingUnreadableADirectoryOrOfTheWrongFormIsRefusedWithTheSettingAndThePath)
{
    TempDir dir;
    const std::string text = "S3krit-F1le-Text";  // in every file, and never shown
    const std::string certificate =
        dir.Write("certificate.pem", "-----BEGIN CERTIFICATE-----\n" + text + "\n-----END CERTIFICATE-----\n");
    const std::string key = dir.Write("key.pem", "-----BEGIN PRIVATE KEY-----\n" + text + "\n-----END PRIVATE KEY-----\n");
    const std::string bareSeed = dir.Write("bare.nk", "SU" + text + "\n");
    const std::string brokenCredentials =
        dir.Write("broken.creds", "-----BEGIN NATS USER JWT-----\neyJ" + text + "\n------END NATS USER JWT------\n\n"
                                  "-----BEGIN USER NKEY SEED-----\nSU" + text + "\n------END USER NKEY SEED------\n");
    const std::string missing = dir.Path() + "/missing";
    const std::string unreadable = dir.Write("unreadable", text);
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const bool root = geteuid() == 0;  // reads whatever the mode says

    const struct {
        const char* variable;
        const char* what;                  // as the messages name the file
        std::vector<std::string> partner;  // what the setting needs beside it
        std::vector<std::pair<std::string, std::string>> wrongForms;  // a file and its fault
    } settings[] = {
        {"VESK_CREDS",
         "the credentials file",
         {},
         {{bareSeed, "holds no user JWT and NKey seed blocks, as nsc writes them (a bare NKey seed goes in VESK_NKEY)"},
          {brokenCredentials, "holds no valid user seed in its NKey seed block"}}},
        {"VESK_NKEY", "the NKey seed file", {}, {{bareSeed, "holds no valid NKey user seed (a line SU...)"},
                                                 {certificate, "holds no valid NKey user seed (a line SU...)"}}},
        {"VESK_TLS_CA", "the CA bundle", {}, {{key, "holds no PEM certificate"}}},
        {"VESK_TLS_CERT", "the client certificate", {"VESK_TLS_KEY=" + key}, {{key, "holds no PEM certificate"}}},
        {"VESK_TLS_KEY", "the client key", {"VESK_TLS_CERT=" + certificate}, {{certificate, "holds no PEM private key"}}},
    };
    const std::string daemon = "VESK_DAEMON=nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    for (const auto& setting : settings) {
        const auto run = [&](const std::string& path, const std::string& reason) {
            SCOPED_TRACE(std::string(setting.variable) + "=" + path);
            std::vector<std::string> env{daemon, std::string(setting.variable) + "=" + path};
            env.insert(env.end(), setting.partner.begin(), setting.partner.end());
            ExpectBothProgramsRefusedBeforeConnecting(env, reason, text);
        };
        const auto naming = [&](const std::string& path) {
            return std::string(setting.what) + " '" + path + "' (" + setting.variable + ")";
        };
        run(missing, "cannot read " + naming(missing) + ": No such file or directory");
        run(dir.Path(), "cannot read " + naming(dir.Path()) + ": Is a directory");
        if (!root) run(unreadable, "cannot read " + naming(unreadable) + ": Permission denied");
        for (const auto& [path, fault] : setting.wrongForms) run(path, naming(path) + " " + fault);
    }
    if (root) std::printf("run as root, who reads a file of mode 000: an unreadable file was not tried\n");
}

TEST(BadFileSetting, SettingsThatGoTogetherOrExcludeEachOtherAreRefusedNamingBoth)
{
    TempDir dir;
    const std::string file = dir.Write("any", "");
    const struct {
        std::vector<std::string> settings;
        std::string reason;
    } cases[] = {
        {{"VESK_TLS_CERT=" + file}, "VESK_TLS_CERT is set without VESK_TLS_KEY: a client certificate needs its private key"},
        {{"VESK_TLS_KEY=" + file}, "VESK_TLS_KEY is set without VESK_TLS_CERT: a private key needs its client certificate"},
        {{"VESK_CREDS=" + file, "VESK_NKEY=" + file},
         "VESK_CREDS and VESK_NKEY are both set: a credentials file holds its own NKey seed; set one of them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.front());
        std::vector<std::string> env{"VESK_DAEMON=nats://127.0.0.1:" + std::to_string(FreeLoopbackPort())};
        env.insert(env.end(), c.settings.begin(), c.settings.end());
        ExpectBothProgramsRefusedBeforeConnecting(env, c.reason);
    }
}

}  // namespace
