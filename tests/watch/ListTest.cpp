// The list command end to end: the real vesk-watch against a real nats-server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "WatchE2E.h"

namespace {

const std::string kBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";

// What --list prints when it finds `channels` (sorted).
std::string listing(const std::vector<std::string>& channels)
{
    // There is no singular form: for one channel the text is "Found 1 channels in daemon".
    std::string out = kBanner + "Connecting to daemon... OK\nFound " + std::to_string(channels.size()) + " channels in daemon\n";
    for (const std::string& channel : channels) out += "> " + channel + "\n";
    return out + "Done\n";
}

// Even on an idle server the lister holds a subscription of its own, the inbox for the reply; a
// count of 0 requires that it is left out.
TEST(List, AnEmptyDaemonHasNoChannels)
{
    NatsServer server;
    const RunResult r = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + "Connecting to daemon... OK\nFound 0 channels in daemon\nDone\n");
    EXPECT_EQ(r.err, "");
}

TEST(List, ShowsTheChannelsOfWatchersAndPublishersSortedAndOnce)
{
    NatsServer server;
    // zeta is subscribed twice, to show that it is listed once. The expected order is by byte: '*'
    // sorts before 'o', so alpha.* precedes alpha.one.
    ChildProcess watcher(WatchArgs({"zeta", "alpha.*", "zeta"}), DaemonEnv(server));
    ASSERT_TRUE(watcher.WaitForStdout("Subscriptions done"));
    // Only the publisher names beta and alpha.one, so these two get into the list through its
    // presence subscriptions and not through a watcher.
    ChildProcess publisher(PublishArgs({"--count=0", "beta", "alpha.one"}), DaemonEnv(server));
    // The publisher announces itself once its presence subscriptions stand.
    ASSERT_TRUE(watcher.WaitForStdout("<alpha.*> PUBLISHER STATE: Connected\n"));

    const RunResult r = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner +
                         "Connecting to daemon... OK\n"
                         "Found 4 channels in daemon\n"
                         "> alpha.*\n"
                         "> alpha.one\n"
                         "> beta\n"
                         "> zeta\n"
                         "Done\n");
}

TEST(List, ShowsTheChannelsOfEveryMemberOfAClusterThatAnnouncesNone)
{
    NatsCluster cluster(3, "", NatsCluster::Unadvertised);
    // One watcher per member, held until the end of the test, since a channel is listed only while
    // its connection stands. A member whose answer is missed shows up as a missing name.
    std::vector<std::unique_ptr<ChildProcess>> watchers;
    for (int i = 0; i < cluster.Size(); ++i) {
        watchers.push_back(std::make_unique<ChildProcess>(WatchArgs({"on.member" + std::to_string(i)}), DaemonEnv(cluster[i])));
        ASSERT_TRUE(watchers.back()->WaitForStdout("Subscriptions done"));
    }
    // The lister knows only the member it asks; the others answer through their routes, each
    // time a little later.
    for (int run = 1; run <= 20; ++run) {
        // Asking 20 times gives a lister that stops collecting too early more chances to fail.
        const RunResult r = RunProgram(WatchArgs({"--list"}), DaemonEnv(cluster[0]));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.out, listing({"on.member0", "on.member1", "on.member2"})) << "run " << run;
    }
}

TEST(List, ShowsTheChannelsOfTheUsersAccount)
{
    NatsServer server(
        "accounts {\n"
        "  SYS: { users: [ { user: admin, password: admin-pw } ] }\n"
        "  APP: { users: [ { user: app, password: app-pw } ] }\n"
        "}\n"
        "system_account: SYS\n");
    const auto as = [&](const std::string& user) {
        return std::vector<std::string>{"VESK_DAEMON=nats://" + user + "@127.0.0.1:" + std::to_string(server.Port())};
    };
    ChildProcess watcher(WatchArgs({"app.orders"}), as("app:app-pw"));
    ASSERT_TRUE(watcher.WaitForStdout("Subscriptions done"));

    // Both users ask the same server while app.orders is being watched; admin must see none of it,
    // because a subscription belongs to the account of the user who made it.
    static const struct {
        const char* user;
        std::vector<std::string> channels;
    } cases[] = {
        {"app:app-pw", {"app.orders"}},
        // nats-server 2.9 answers a user of the system account with "connections": null.
        {"admin:admin-pw", {}},
    };
    for (const auto& c : cases) {
        const RunResult r = RunProgram(WatchArgs({"--list"}), as(c.user));
        EXPECT_EQ(r.exitCode, 0) << c.user;
        EXPECT_EQ(r.out, listing(c.channels)) << c.user;
        // The null answer has to be read as an empty list, not reported as an error.
        EXPECT_EQ(r.err, "") << c.user;
    }
}

TEST(List, FailsAtOnceWithTheDaemonsReasonWhenThePermissionsRefuseIt)
{
    // Both users may connect, but the request for the list breaks at a different step: mute may
    // not send it, deaf may not subscribe to the inbox for the reply. In neither case can an
    // answer arrive, so the lister has to act on the daemon's error instead of waiting for one.
    NatsServer server(
        "authorization {\n"
        "  users = [\n"
        "    { user: mute, password: pw, permissions: { publish: { deny: [\"$SYS.>\"] } } }\n"
        "    { user: deaf, password: pw, permissions: { subscribe: { deny: [\"_INBOX.>\"] } } }\n"
        "  ]\n"
        "}\n");
    // The inbox name goes on after the dot with a part that is not known in advance, so the second
    // row stops there.
    static const struct {
        const char* user;
        const char* refused;  // what the daemon names
    } cases[] = {
        {"mute", "Permissions Violation for Publish to \"$SYS.REQ.ACCOUNT.PING.CONNZ\""},
        {"deaf", "Permissions Violation for Subscription to \"_INBOX."},
    };
    for (const auto& c : cases) {
        const RunResult r = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=nats://" + std::string(c.user) + ":pw@127.0.0.1:" +
                                                               std::to_string(server.Port())});
        EXPECT_EQ(r.exitCode, 1) << c.user;
        EXPECT_EQ(r.out, kBanner + "Connecting to daemon... OK\n") << c.user;
        // The message shows *** in place of user and password, and the match stops before the
        // port, which is known only at run time.
        EXPECT_EQ(r.err.rfind("FAILED to get channel list - cannot list the channels of nats://***@127.0.0.1:", 0), 0u)
            << c.user << ": " << r.err;
        EXPECT_NE(r.err.find(c.refused), std::string::npos) << c.user << ": " << r.err;
    }
}

TEST(List, ShowsTheChannelsOfAHubAndItsLeafNodeButNotTheirInternalSubjects)
{
    NatsHubAndLeaf servers;
    // One watcher on each server: asking either of them must give both names, each once.
    ChildProcess onHub(WatchArgs({"on.hub"}), DaemonEnv(servers.Hub()));
    ChildProcess onLeaf(WatchArgs({"on.leaf"}), DaemonEnv(servers.Leaf()));
    ASSERT_TRUE(onHub.WaitForStdout("Subscriptions done"));
    ASSERT_TRUE(onLeaf.WaitForStdout("Subscriptions done"));
    // Each server lists the other's subscriptions too, on the leaf-node connection, beside
    // the loop-detection subject $LDS.<id>.
    for (NatsServer* server : {&servers.Hub(), &servers.Leaf()}) {
        const RunResult r = RunProgram(WatchArgs({"--list"}), DaemonEnv(*server));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, listing({"on.hub", "on.leaf"})) << "asking " << server->Url();
    }
}

}  // namespace

namespace {

TEST(DaemonSettings, NatsUrlNamesTheDaemonOfBothProgramsWhenVeskDaemonIsUnset)
{
    NatsServer server;
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(server.Port());
    // The variable is tried as a full URL and as a bare host and port.
    for (const std::string& natsUrl : {server.Url(), hostAndPort}) {
        SCOPED_TRACE(natsUrl);
        const std::vector<std::string> env = {"VESK_DAEMON=", "NATS_URL=" + natsUrl};
        // --count=1 lets the watcher end by itself, so Wait needs no signal, and exit code 0 says
        // that the event came.
        ChildProcess watch(WatchArgs({"--count=1", "from.nats.url"}), env);
        ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << watch.Stdout() << watch.Stderr();
        // Both programs get the same environment, so they meet only if each takes the server from
        // NATS_URL.
        const RunResult published = RunProgram(PublishArgs({"--count=1", "from.nats.url"}), env);
        EXPECT_EQ(published.exitCode, 0) << published.err;
        EXPECT_EQ(watch.Wait(), 0) << watch.Stdout() << watch.Stderr();
        // The numbering restarts with each publisher process, so the id ends in -1 in both passes.
        EXPECT_NE(watch.Stdout().find("<from.nats.url> EVENT: channel='from.nats.url' event-id='from.nats.url-1'\n"),
                  std::string::npos)
            << watch.Stdout();
    }
    // VESK_DAEMON, when set, wins.
    const RunResult listed = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=" + server.Url(), "NATS_URL=nats://127.0.0.1:1"});
    // Nothing is expected to listen on port 1, so success shows that NATS_URL was passed over.
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    // Another bus in NATS_URL is refused, by name.
    const RunResult refused = RunProgram(WatchArgs({"--list"}), {"VESK_DAEMON=", "NATS_URL=redis://127.0.0.1:6379"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("NATS_URL names a server of another bus"), std::string::npos) << refused.err;
}

}  // namespace
