// vesk-publish end to end: the real program against a real nats-server, watched by a plain
// NATS subscriber.

#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/NatsServer.h"

namespace {

// The numbering headers of event `number`, as libnats encodes them: the publisher's id is the
// host, the pid in 7 digits and 8 hex digits.
std::string NumberingHeaders(const std::string& number)
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    const std::string id = std::string(host) + "-" + std::string(7, '0') + "-" + std::string(8, '0');
    return "Vesk-Publisher: " + id + "\r\nVesk-Sequence: " + number + "\r\n";
}

using Message = std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)>;

std::vector<std::string> PublishArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{VESK_PUBLISH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> DaemonEnv(const std::string& url)
{
    return {"VESK_DAEMON=" + url};
}

std::string Header(natsMsg* message, const char* name)
{
    const char* value = nullptr;
    return natsMsgHeader_Get(message, name, &value) == NATS_OK ? value : "<none>";
}

std::string Payload(natsMsg* message)
{
    return std::string(natsMsg_GetData(message), natsMsg_GetDataLength(message));
}

// A plain NATS client with one synchronous subscription, in place once constructed.
class Subscriber {
public:
    Subscriber(const std::string& url, const std::string& subject)
    {
        EXPECT_EQ(natsConnection_ConnectTo(&m_connection, url.c_str()), NATS_OK);
        EXPECT_EQ(natsConnection_SubscribeSync(&m_subscription, m_connection, subject.c_str()), NATS_OK);
        natsSubscription_SetPendingLimits(m_subscription, -1, -1);
        EXPECT_EQ(natsConnection_Flush(m_connection), NATS_OK);
    }
    ~Subscriber()
    {
        natsSubscription_Destroy(m_subscription);
        natsConnection_Destroy(m_connection);
    }

    // The next message, or null when none comes within `seconds`.
    Message Next(double seconds = 10)
    {
        natsMsg* message = nullptr;
        natsSubscription_NextMsg(&message, m_subscription, static_cast<int64_t>(seconds * 1000));
        return Message(message, natsMsg_Destroy);
    }

    // Every message that a publisher which has finished sent us: a round trip to the server
    // puts them all in our queue first.
    std::vector<Message> Drain()
    {
        natsConnection_Flush(m_connection);
        std::vector<Message> messages;
        for (Message message = Next(0.1); message; message = Next(0.1))
            messages.push_back(std::move(message));
        return messages;
    }

    natsConnection* Connection() { return m_connection; }

private:
    natsConnection* m_connection = nullptr;
    natsSubscription* m_subscription = nullptr;
};

TEST(VeskPublish, PublishesTheCountWithIdsAttributesAndPayload)
{
    NatsServer server;
    Subscriber subscriber(server.Url(), "orders");
    RunResult r =
        RunProgram(PublishArgs({"--count=3", "--rate=50", "--attr=Region:eu", "--attr=Kind:test", "orders"}),
                   DaemonEnv(server.Url()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "published 3 events on 1 channel\n");
    for (int n = 1; n <= 3; ++n) {
        Message event = subscriber.Next();
        ASSERT_TRUE(event) << "event " << n << " did not arrive";
        EXPECT_STREQ(natsMsg_GetSubject(event.get()), "orders");
        EXPECT_EQ(Header(event.get(), "Vesk-Event-Id"), "orders-" + std::to_string(n));
        EXPECT_EQ(Header(event.get(), "Region"), "eu");
        EXPECT_EQ(Header(event.get(), "Kind"), "test");
        EXPECT_EQ(Payload(event.get()), "event");
    }
    EXPECT_TRUE(subscriber.Drain().empty());
}

TEST(VeskPublish, IdPrefixAndSizeShapeEveryEvent)
{
    static const struct {
        std::vector<std::string> options;
        const char* firstId;
        const char* payload;
    } cases[] = {
        {{"--id=run7:"}, "run7:1", "event"},
        {{"--id="}, "1", "event"},
        {{"--size=12"}, "shape-1", "event......."},
        {{"--size=3"}, "shape-1", "eve"},
        {{"--size=0"}, "shape-1", ""},
    };
    NatsServer server;
    for (const auto& c : cases) {
        Subscriber subscriber(server.Url(), "shape");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--count=2", "--rate=0", "--quiet", "shape"});
        RunResult r = RunProgram(PublishArgs(args), DaemonEnv(server.Url()));
        EXPECT_EQ(r.exitCode, 0) << c.options[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.options[0];
        Message first = subscriber.Next();
        Message second = subscriber.Next();
        ASSERT_TRUE(first && second) << c.options[0];
        EXPECT_EQ(Header(first.get(), "Vesk-Event-Id"), c.firstId) << c.options[0];
        EXPECT_EQ(Payload(first.get()), c.payload) << c.options[0];
        EXPECT_EQ(Payload(second.get()), c.payload) << c.options[0];
    }
}

TEST(VeskPublish, EveryChannelGetsTheCountWithIdsOfItsOwn)
{
    NatsServer server;
    Subscriber all(server.Url(), "multi.*");
    RunResult r =
        RunProgram(PublishArgs({"--count=2", "--rate=0", "multi.a", "multi.b"}), DaemonEnv(server.Url()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "published 4 events on 2 channels\n");
    std::vector<std::string> seen;
    for (Message& event : all.Drain())
        seen.push_back(std::string(natsMsg_GetSubject(event.get())) + " " +
                       Header(event.get(), "Vesk-Event-Id"));
    EXPECT_EQ(seen, (std::vector<std::string>{"multi.a multi.a-1", "multi.b multi.b-1", "multi.a multi.a-2",
                                              "multi.b multi.b-2"}));
}

TEST(VeskPublish, AFastBurstArrivesWhole)
{
    constexpr int kEvents = 200000;
    NatsServer server;
    Subscriber subscriber(server.Url(), "burst");
    RunResult r = RunProgram(PublishArgs({"--count=" + std::to_string(kEvents), "--rate=0", "burst"}),
                             DaemonEnv(server.Url()), 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "published 200000 events on 1 channel\n");
    std::vector<Message> events = subscriber.Drain();
    ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
    for (int n : {1, kEvents / 2, kEvents})
        EXPECT_EQ(Header(events[n - 1].get(), "Vesk-Event-Id"), "burst-" + std::to_string(n));
}

// Everything a publisher sent on one connection, in the order sent: one subscription to all.
TEST(VeskPublish, AnnouncesItselfBeforeTheEventsAndSaysDownAfterTheLast)
{
    NatsServer server;
    Subscriber everything(server.Url(), ">");
    RunResult r =
        RunProgram(PublishArgs({"--count=3", "--rate=0", "--quiet", "orders"}), DaemonEnv(server.Url()));
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::string> seen;
    std::string publisher;
    for (Message& message : everything.Drain()) {
        std::string subject = natsMsg_GetSubject(message.get());
        if (subject == "_VESK.PUBSTATE.orders") {
            if (publisher.empty()) publisher = Header(message.get(), "Vesk-Publisher");
            EXPECT_EQ(Header(message.get(), "Vesk-Publisher"), publisher);
            // Announcements may come between the events; only the first and the last matter.
            if (Payload(message.get()) == "up" && !seen.empty() && seen.back() == "up") continue;
            seen.push_back(Payload(message.get()));
        } else {
            seen.push_back(subject + " " + Header(message.get(), "Vesk-Event-Id"));
        }
    }
    EXPECT_NE(publisher, "<none>");
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front(), "up");
    EXPECT_EQ(seen.back(), "down");
    std::vector<std::string> events;
    for (const std::string& entry : seen) {
        if (entry != "up" && entry != "down") events.push_back(entry);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"orders orders-1", "orders orders-2", "orders orders-3"}));
}

TEST(VeskPublish, KeepsAnnouncingUntilASignalThenSaysDown)
{
    for (int signal : {SIGINT, SIGTERM}) {
        NatsServer server;
        Subscriber states(server.Url(), "_VESK.PUBSTATE.>");
        ChildProcess publisher(PublishArgs({"--count=0", "idle"}), DaemonEnv(server.Url()));
        Message first = states.Next();
        Message second = states.Next();  // a second later
        ASSERT_TRUE(first && second) << publisher.Stderr();
        EXPECT_STREQ(natsMsg_GetSubject(first.get()), "_VESK.PUBSTATE.idle");
        EXPECT_EQ(Payload(first.get()), "up");
        EXPECT_EQ(Payload(second.get()), "up");
        std::string id = Header(first.get(), "Vesk-Publisher");
        EXPECT_NE(id, "<none>");
        EXPECT_EQ(Header(second.get(), "Vesk-Publisher"), id);

        publisher.Signal(signal);
        EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
        EXPECT_EQ(publisher.Stderr(), "published 0 events on 1 channel\n");
        std::vector<Message> rest = states.Drain();
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(Payload(rest.back().get()), "down");
        EXPECT_EQ(Header(rest.back().get(), "Vesk-Publisher"), id);
        for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(Payload(rest[i].get()), "up");
    }
}

TEST(VeskPublish, AnswersEveryProbeWithItsIdAndAnnouncesAgain)
{
    constexpr int kProbes = 20;
    NatsServer server;
    Subscriber states(server.Url(), "_VESK.PUBSTATE.probed");
    ChildProcess publisher(PublishArgs({"--count=0", "probed"}), DaemonEnv(server.Url()));
    Message first = states.Next();
    ASSERT_TRUE(first) << publisher.Stderr();
    std::string id = Header(first.get(), "Vesk-Publisher");

    for (int i = 0; i < kProbes; ++i) {
        natsMsg* reply = nullptr;
        ASSERT_EQ(natsConnection_RequestString(&reply, states.Connection(), "_VESK.PROBE", "", 5000),
                  NATS_OK);
        EXPECT_EQ(Payload(reply), id);
        natsMsg_Destroy(reply);
    }
    // Announcements once a second alone would take twenty seconds to make this many.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (int i = 0; i < kProbes; ++i) {
        std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        Message announcement = states.Next(std::max(left.count(), 0.0));
        ASSERT_TRUE(announcement) << "only " << i << " announcements followed " << kProbes << " probes";
        EXPECT_EQ(Payload(announcement.get()), "up");
    }
}

TEST(VeskPublish, ItsPresenceSubscriptionsMakeTheChannelKnown)
{
    NatsServer server;
    Subscriber states(server.Url(), "_VESK.PUBSTATE.known");
    ChildProcess publisher(PublishArgs({"--count=0", "known"}), DaemonEnv(server.Url()));
    ASSERT_TRUE(states.Next()) << publisher.Stderr();  // announced after subscribing

    natsMsg* reply = nullptr;
    ASSERT_EQ(natsConnection_RequestString(&reply, states.Connection(), "$SYS.REQ.ACCOUNT.PING.CONNZ",
                                           "{\"subscriptions\":true}", 5000),
              NATS_OK);
    std::string connections = Payload(reply);
    natsMsg_Destroy(reply);
    EXPECT_NE(connections.find("\"_VESK.PRESENCE.known\""), std::string::npos) << connections;
    EXPECT_NE(connections.find("\"_VESK.PROBE\""), std::string::npos) << connections;
}

TEST(VeskPublish, AcceptsLiteralSubjects)
{
    NatsServer server;
    for (const std::string& channel :
         std::vector<std::string>{"orders", "a.b.c", "caf\xc3\xa9", "x-y_z.1", "back\\slash", "_INBOX2", std::string(4000, 'x')}) {
        Subscriber subscriber(server.Url(), channel);
        RunResult r = RunProgram(PublishArgs({"--count=1", "--quiet", channel}), DaemonEnv(server.Url()));
        EXPECT_EQ(r.exitCode, 0) << channel.substr(0, 20) << ": " << r.err;
        EXPECT_TRUE(subscriber.Next()) << channel.substr(0, 20);
    }
}

// vesk-publish names channels by the bus client's rules for a publication, in its words, so
// that a name it refuses is refused by vesk-watch too, for the same reason, unless only a
// publication refuses it.
TEST(VeskPublish, RefusesTheNamesThatVeskWatchRefusesForTheSameReason)
{
    static const struct {
        std::string name;
        std::string reason;
        bool watchRefuses;  // a subscription is refused too
    } cases[] = {
        {"", "'' is not a valid channel name: the name is empty", true},
        {"a b", "'a b' is not a valid channel name: it contains a blank", true},
        {"a\tb", "'a\\tb' is not a valid channel name: it contains a blank", true},
        {"a\x01"
         "b",
         "'a\\x01b' is not a valid channel name: it contains a control character", true},
        {"a..b", "'a..b' is not a valid channel name: it has an empty token (a leading, trailing or double dot)", true},
        {".a", "'.a' is not a valid channel name: it has an empty token (a leading, trailing or double dot)", true},
        {"a.", "'a.' is not a valid channel name: it has an empty token (a leading, trailing or double dot)", true},
        {"a*b", "'a*b' is not a valid channel name: a wildcard must stand alone as a token", true},
        {"a.b>", "'a.b>' is not a valid channel name: a wildcard must stand alone as a token", true},
        {std::string(5000, 'x'),
         "a name of 5000 bytes is not a valid channel name: the daemon takes at most 4000 bytes", true},
        {"a.*", "'a.*' is not a valid channel name: a wildcard cannot be published to", false},
        {"a.>", "'a.>' is not a valid channel name: a wildcard cannot be published to", false},
        {">", "'>' is not a valid channel name: a wildcard cannot be published to", false},
        {"_VESK.PROBE",
         "'_VESK.PROBE' is not a channel to publish to: _VESK. channels belong to the presence convention", false},
    };
    // A daemon that nobody listens on: a name that got through would fail to connect instead.
    std::vector<std::string> nobody = DaemonEnv("nats://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
    std::vector<std::string> watchArgs{VESK_WATCH_BINARY, "--monitor"};
    std::string watchRefusals;
    for (const auto& c : cases) {
        RunResult r = RunProgram(PublishArgs({"--count=1", "good", c.name}), nobody);
        EXPECT_EQ(r.exitCode, 1) << c.reason;
        EXPECT_EQ(r.err.rfind("vesk-publish: " + c.reason + "\nusage: vesk-publish", 0), 0u) << r.err;
        if (c.watchRefuses) {
            watchArgs.push_back(c.name);
            watchRefusals += "cannot subscribe: " + c.reason + "\n";
        }
    }

    // The line of a good last name is flushed once every name before it has been tried.
    watchArgs.push_back("good");
    NatsServer server;
    ChildProcess watch(watchArgs, DaemonEnv(server.Url()));
    EXPECT_TRUE(watch.WaitForStdout("'good' ... Registering sink... OK\n")) << watch.Stderr();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Stderr(), watchRefusals);
}

TEST(VeskPublish, RefusesMalformedOptionsWithUsage)
{
    static const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--count=x", "c"}, "--count needs a whole number"},
        {{"--count=\x1b[2J", "c"}, "--count needs a whole number of 0 or more, not '\\x1B[2J'"},
        {{"--count=-1", "c"}, "--count needs a whole number"},
        {{"--count=", "c"}, "--count needs a whole number"},
        {{"--rate=fast", "c"}, "--rate needs a number"},
        {{"--rate=-2", "c"}, "--rate needs a number"},
        {{"--rate=inf", "c"}, "--rate needs a number"},
        {{"--size=1k", "c"}, "--size needs a whole number"},
        {{"--attr=NoColon", "c"}, "--attr needs Name:value"},
        {{"--attr=:value", "c"}, "--attr needs Name:value"},
        {{"--attr=Bad Name:v", "c"}, "--attr needs Name:value"},
        {{"--attr=Line:a\nb", "c"}, "the value of attribute 'Line' holds a line break"},
        {{"--quiet=yes", "c"}, "--quiet takes no value"},
        {{"--colour=red", "c"}, "unknown option --colour"},
        {{"--count=1"}, "no channel given"},
        {{}, "no channel given"},
    };
    for (const auto& c : cases) {
        RunResult r = RunProgram(PublishArgs(c.args), {});
        EXPECT_EQ(r.exitCode, 1) << c.reason;
        EXPECT_EQ(r.err.rfind(std::string("vesk-publish: ") + c.reason, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: vesk-publish"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(VeskPublish, HelpShowsTheBannerAndEveryOption)
{
    RunResult r = RunProgram(PublishArgs({"--help"}), {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("VESK Event Publisher - vesk-publish " VESK_VERSION "\nusage: vesk-publish", 0), 0u) << r.out;
    for (const char* option :
         {"--count=N", "--rate=R", "--size=BYTES", "--id=PREFIX", "--attr=Name:value", "--quiet"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
}

// The events of a finished run that a subscriber to everything heard, without the presence
// convention's messages.
std::vector<Message> EventsOf(Subscriber& everything)
{
    std::vector<Message> events;
    for (Message& message : everything.Drain()) {
        if (std::string(natsMsg_GetSubject(message.get())).rfind("_VESK.", 0) != 0) events.push_back(std::move(message));
    }
    return events;
}

// The daemon's limit counts the headers with the payload: the largest event of a run, the one
// with the longest id, must fit into it whole.
TEST(VeskPublish, PublishesTheLargestSizeThatFitsWithTheHeadersAndRefusesTheNextBeforeAnyMessage)
{
    constexpr size_t kLimit = 1000;
    static const struct {
        std::vector<std::string> args;
        std::string headers;  // of the largest event, as libnats encodes them
        size_t events;
    } cases[] = {
        {{"--count=10", "--id=run:", "--attr=Region:eu", "fit"},
         "NATS/1.0\r\nRegion: eu\r\nVesk-Event-Id: run:10\r\n" + NumberingHeaders("10") + "\r\n", 10},
        // The channel with the longer name has the longer ids; a repeated attribute has a line
        // for each value.
        {{"--count=3", "--attr=Colour:red", "--attr=Colour:blue", "a", "longer.name"},
         "NATS/1.0\r\nColour: red\r\nColour: blue\r\nVesk-Event-Id: longer.name-3\r\n" + NumberingHeaders("3") + "\r\n", 6},
        // The id and the numbering take the place of attributes of their names.
        {{"--count=2", "--attr=Vesk-Event-Id:replaced-by-the-id", "--attr=Vesk-Publisher:replaced",
          "--attr=Vesk-Sequence:replaced", "x"},
         "NATS/1.0\r\nVesk-Event-Id: x-2\r\n" + NumberingHeaders("2") + "\r\n", 2},
    };
    NatsServer server("max_payload: " + std::to_string(kLimit) + "\n");
    for (const auto& c : cases) {
        const size_t fits = kLimit - c.headers.size();
        std::vector<std::string> args = {"--rate=0", "--quiet", "--size=" + std::to_string(fits)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        {
            Subscriber everything(server.Url(), ">");
            RunResult r = RunProgram(PublishArgs(args), DaemonEnv(server.Url()));
            EXPECT_EQ(r.exitCode, 0) << c.headers << r.err;
            EXPECT_EQ(r.err, "") << c.headers;
            std::vector<Message> events = EventsOf(everything);
            EXPECT_EQ(events.size(), c.events) << c.headers;
            for (const Message& event : events) EXPECT_EQ(natsMsg_GetDataLength(event.get()), static_cast<int>(fits));
        }

        args[2] = "--size=" + std::to_string(fits + 1);
        Subscriber everything(server.Url(), ">");
        RunResult r = RunProgram(PublishArgs(args), DaemonEnv(server.Url()));
        EXPECT_EQ(r.exitCode, 1) << c.headers;
        EXPECT_EQ(r.err, "vesk-publish: --size=" + std::to_string(fits + 1) + " with its headers (" +
                             std::to_string(kLimit + 1) +
                             " bytes) is more than the daemon accepts in one message (1000 bytes)\n");
        EXPECT_TRUE(everything.Drain().empty()) << "not even the presence is published: " << c.headers;
    }
}

TEST(VeskPublish, ARunWithoutEndFitsTheIdOfTheLargestNumber)
{
    constexpr size_t kLimit = 1000;
    const std::string headers = "NATS/1.0\r\nVesk-Event-Id: endless-9223372036854775807\r\n" + NumberingHeaders("9223372036854775807") + "\r\n";
    const size_t fits = kLimit - headers.size();
    NatsServer server("max_payload: " + std::to_string(kLimit) + "\n");
    {
        Subscriber subscriber(server.Url(), "endless");
        ChildProcess publisher(PublishArgs({"--size=" + std::to_string(fits), "endless"}), DaemonEnv(server.Url()));
        Message first = subscriber.Next();
        ASSERT_TRUE(first) << publisher.Stderr();
        EXPECT_EQ(natsMsg_GetDataLength(first.get()), static_cast<int>(fits));
        publisher.Signal(SIGTERM);
        EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    }
    RunResult r = RunProgram(PublishArgs({"--size=" + std::to_string(fits + 1), "endless"}), DaemonEnv(server.Url()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk-publish: --size=" + std::to_string(fits + 1) +
                         " with its headers (1001 bytes) is more than the daemon accepts in one message (1000 bytes)\n");
}

TEST(VeskPublish, RefusesAPayloadOfTheDaemonsDefaultLimitWithItsHeaders)
{
    constexpr size_t kLimit = 1048576;  // nats-server's default max_payload
    const size_t headers = std::string("NATS/1.0\r\nVesk-Event-Id: big-1\r\n" + NumberingHeaders("1") + "\r\n").size();
    NatsServer server;
    Subscriber subscriber(server.Url(), "big");
    RunResult r = RunProgram(PublishArgs({"--count=1", "--size=" + std::to_string(kLimit), "big"}), DaemonEnv(server.Url()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk-publish: --size=1048576 with its headers (" + std::to_string(kLimit + headers) +
                         " bytes) is more than the daemon accepts in one message (1048576 bytes)\n");

    r = RunProgram(PublishArgs({"--count=1", "--quiet", "--size=" + std::to_string(kLimit - headers), "big"}),
                   DaemonEnv(server.Url()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Message event = subscriber.Next();
    ASSERT_TRUE(event);
    EXPECT_EQ(natsMsg_GetDataLength(event.get()), static_cast<int>(kLimit - headers));
}

TEST(VeskPublish, RefusesAttributesThatLeaveTheBarePayloadNoRoom)
{
    NatsServer server("max_payload: 1000\n");
    const std::string note(1000, 'n');
    RunResult r = RunProgram(PublishArgs({"--count=1", "--attr=Note:" + note, "c"}), DaemonEnv(server.Url()));
    EXPECT_EQ(r.exitCode, 1);
    const size_t bytes = std::string("event").size() +
                         std::string("NATS/1.0\r\nNote: " + note + "\r\nVesk-Event-Id: c-1\r\n" + NumberingHeaders("1") + "\r\n").size();
    EXPECT_EQ(r.err, "vesk-publish: an event with its headers (" + std::to_string(bytes) +
                         " bytes) is more than the daemon accepts in one message (1000 bytes)\n");
}

TEST(VeskPublish, ConnectsThroughAnyServerOfTheList)
{
    NatsServer server;
    Subscriber subscriber(server.Url(), "listed");
    std::string dead = "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    RunResult r =
        RunProgram(PublishArgs({"--count=1", "--quiet", "listed"}), DaemonEnv(dead + ", " + server.Url()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(subscriber.Next());
}

TEST(VeskPublish, PassesTheUserOfTheUrlToTheDaemon)
{
    NatsServer server("authorization {\n  user: writer\n  password: s3cret-pw\n}\n");
    std::string withUser = "nats://writer:s3cret-pw@127.0.0.1:" + std::to_string(server.Port());
    Subscriber subscriber(withUser, "guarded");
    RunResult r = RunProgram(PublishArgs({"--count=1", "guarded"}), DaemonEnv(withUser));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(subscriber.Next());

    std::string wrong = "nats://writer:wr0ng-pw@127.0.0.1:" + std::to_string(server.Port());
    r = RunProgram(PublishArgs({"--count=1", "guarded"}), DaemonEnv(wrong));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("nats://***@127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wr0ng-pw"), std::string::npos) << r.err;
}

TEST(VeskPublish, FailsWithAReasonAndNoSecretWhenItCannotConnect)
{
    std::string port = std::to_string(FreeLoopbackPort());
    static const struct {
        std::string daemon;
        std::string shown;
    } cases[] = {
        {"nats://user:hunter2-secret@127.0.0.1:" + port,
         "cannot connect to nats://***@127.0.0.1:" + port + ": "},
        {"nats://hunter2-secret@127.0.0.1:" + port, "cannot connect to nats://***@127.0.0.1:" + port + ": "},
        {"nats://user:hunter2-secret@127.0.0.1:notaport",
         "item 1 'nats://***@127.0.0.1:notaport': its port is not a number"},
        {" , ", "VESK_DAEMON is malformed: item 1: it is empty"},
    };
    for (const auto& c : cases) {
        RunResult r = RunProgram(PublishArgs({"--count=1", "c"}), DaemonEnv(c.daemon));
        EXPECT_EQ(r.exitCode, 1) << c.daemon;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    }
}

// A certificate authority and a server certificate for 127.0.0.1, made for one test.
class TestCertificates {
public:
    TestCertificates()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-tls-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        RunResult r =
            RunProgram({"sh", "-c",
                        "cd '" + m_dir +
                            "' && "
                            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout ca.key -out ca.pem "
                            "-days 1 -subj /CN=vesk-test-ca && "
                            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                            "server.key -out server.csr "
                            "-subj /CN=127.0.0.1 && "
                            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.cnf && "
                            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                            "-out server.pem -days 1 -extfile san.cnf"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    ~TestCertificates() { std::filesystem::remove_all(m_dir); }

    std::string Authority() const { return m_dir + "/ca.pem"; }
    std::string ServerConfig() const
    {
        return "tls {\n  cert_file: \"" + m_dir + "/server.pem\"\n  key_file: \"" + m_dir +
               "/server.key\"\n}\n";
    }

private:
    std::string m_dir;
};

TEST(VeskPublish, VerifiesATlsDaemonWithTheCaBundle)
{
    TestCertificates certificates;
    NatsServer server(certificates.ServerConfig());
    std::string url = "tls://127.0.0.1:" + std::to_string(server.Port());

    RunResult r = RunProgram(PublishArgs({"--count=1", "secure"}),
                             {"VESK_DAEMON=" + url, "VESK_TLS_CA=" + certificates.Authority()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "published 1 event on 1 channel\n");

    r = RunProgram(PublishArgs({"--count=1", "secure"}), {"VESK_DAEMON=" + url, "VESK_TLS_CA="});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot connect to " + url + ": SSL Error"), std::string::npos) << r.err;
}

}  // namespace
