// The program's own logic against a fake bus client: the dispatcher, the commands, the reports
// and the ownership of what passes through the dispatch queue.

#define main vesk_watch_main
#include "watch/main.cpp"
#undef main

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <regex>
#include <thread>

#include "FakeBus.h"

namespace {

// Counts without overlap, because the search goes on behind each match: "aa" stands once in "aaa".
// The text looked for must not be empty, since its length is what moves the search forward.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Outcome {
    bool result;
    std::string out;  // standard output after the banner line
    std::string err;
};

// Each test sets up the fake bus through its members (channels, refused names, failure flags,
// hooks), lets Run drive the whole program, and then compares the captured output and the calls
// that the bus recorded. The bus lives as long as the test, so a test that calls Run several times
// must clear what the previous round left there.
class WatchAppTest : public ::testing::Test {
protected:
    FakeBus bus;
    // Handed to every event that NewEvent makes, so that a test can see whether one was leaked. It
    // is atomic because events are made and released on the bus thread while Main's thread
    // releases others.
    std::atomic<int> eventsAlive{0};

    void SetUp() override { InstallFakeBus(bus); }

    // Runs Main on this thread with `args`; `busThread`, when given, runs beside it and plays
    // the bus and the signal. `beforeMain` runs on this thread before Main.
    Outcome Run(const std::vector<std::string>& args, const std::function<void(watch_app&)>& busThread = {},
                const std::function<void(watch_app&)>& beforeMain = {})
    {
        kovStringArray array;
        for (const std::string& arg : args) array.Add(arg.c_str());
        draSmartPointer<watch_app> app;
        app.AttachNew(new watch_app);
        // Whatever is posted here stands in the dispatch queue ahead of anything the bus thread or
        // Main's own subscriptions can add.
        if (beforeMain) beforeMain(*app.operator->());

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Until the end of this function the name hides the fixture's fake bus. The thread starts
        // before Main does, so a test's function has to wait for its sinks before it uses them.
        std::thread bus;
        if (busThread) bus = std::thread([&] { busThread(*app.operator->()); });
        Outcome outcome;
        outcome.result = app->Main(array);
        // The function may still be delivering when Main returns. Joining first keeps its
        // references valid and lets all its deliveries reach the component before the events are
        // counted.
        if (bus.joinable()) bus.join();
        fflush(stdout);
        std::string out = ::testing::internal::GetCapturedStdout();
        outcome.err = ::testing::internal::GetCapturedStderr();
        // Cuts off the first line, whatever it is. With --json the banner is not on standard
        // output, so the first report is lost instead. If there is no line end at all, npos + 1
        // wraps to 0 and the text stays whole.
        outcome.out = out.substr(out.find('\n') + 1);

        // Taken between Main's return and the release of the component, this shows how many events
        // were still waiting in its queue. A test reads eventsAlive itself after Run to see that
        // the release freed those as well.
        afterMainEventsAlive = eventsAlive;
        app.Release();
        return outcome;
    }

    // The caller owns the one reference that a new event has; Deliver gives it up on the caller's
    // behalf.
    FakeEvent* NewEvent(const char* channel, const char* id) { return new FakeEvent(channel, id, eventsAlive); }

    // Delivers an event as the bus does: the event lives for the call, the sink keeps its own.
    void Deliver(IVESKEventSink* sink, uint32 cookie, FakeEvent* event)
    {
        sink->veskEvent(cookie, event);
        // From here on the event lives only if the sink took a reference of its own. A test that
        // wants to look at the event later must add one before it calls Deliver.
        event->Release();
    }

    IVESKEventSink* SinkOf(uint32 cookie)
    {
        // Main's thread adds registrations while the bus thread looks them up. The mutex is not
        // recursive, so a hook of the bus may call this only while its thread does not hold the
        // lock.
        std::lock_guard<std::mutex> lock(bus.mutex);
        for (const FakeBus::Registration& r : bus.registrations)
            if (r.cookie == cookie) return r.sink;
        // A refused name has no registration, so its cookie ends up here. The sink returned above
        // is borrowed: no reference is added for the caller.
        return nullptr;
    }

    // The value -1 stands until the first Run and can't be mistaken for a count.
    int afterMainEventsAlive = -1;
};

// A stop entry posted ahead of time makes the monitor return as soon as it has subscribed.
void StopAtOnce(watch_app& app)
{
    // Commands that never reach the dispatch loop, such as --list, leave this entry untouched, so
    // it can be given to them as well.
    app.Signal(kovSignal::Terminate);
}

TEST_F(WatchAppTest, TheDispatcherRunsTheCommandThatTheCommandLineNames)
{
    // Each row fixes which command is chosen and how far the bus is involved: a wrong command line
    // or --help never touches it, and --monitor without names connects but subscribes nothing. The
    // fake numbers its registrations 1007, 1014 and so on, unlike the cookies 1 and 2, so a
    // removal by cookie instead of by that number would show. All sinks are removed before the
    // first subscription is released.
    static const struct {
        std::vector<std::string> args;
        std::vector<std::string> calls;  // what the bus was asked, in order
        bool result;
        const char* out;  // a text that stands in standard output; "" for none
        const char* err;  // all of standard error
    } cases[] = {
        {{}, {}, false, "", "Try 'vesk-watch --help' for syntax\n"},
        {{"--attrs"}, {}, false, "", "Try 'vesk-watch --help' for syntax\n"},
        {{"--help"}, {}, true, "Syntax:", ""},
        {{"--help", "--list", "x"}, {}, true, "Syntax:", ""},
        {{"--list"}, {"create", "connect", "list"}, true, "Found 0 channels", ""},
        {{"--list=value"}, {"create", "connect", "list"}, true, "Found 0 channels", ""},
        {{"--list", "--attrs"}, {"create", "connect", "list"}, true, "Found 0 channels", ""},
        {{"--list", "--monitor"}, {"create", "connect", "list"}, true, "Found 0 channels", ""},
        {{"--monitor"}, {"create", "connect"}, true, "Subscriptions done", ""},
        {{"--monitor", "--attrs", "x"}, {"create", "connect", "subscribe --attrs", "addsink 1 -> 1007", "subscribe x",
                                         "addsink 2 -> 1014", "removesink 1007", "removesink 1014",
                                         "release subscription --attrs", "release subscription x"},
         true, "Subscribing to channel '--attrs'",
         "vesk-watch: note: '--attrs' after --monitor is taken as a channel name; options go before the command\n"},
        {{"a"}, {"create", "connect", "subscribe a", "addsink 1 -> 1007", "removesink 1007", "release subscription a"},
         true, "Subscribing to channel 'a'", ""},
        {{"--attrs", "a"}, {"create", "connect", "subscribe a", "addsink 1 -> 1007", "removesink 1007",
                            "release subscription a"},
         true, "Subscribing to channel 'a'", ""},
        {{"--attrs", "--monitor", "a"}, {"create", "connect", "subscribe a", "addsink 1 -> 1007", "removesink 1007",
                                         "release subscription a"},
         true, "Subscribing to channel 'a'", ""},
        {{"--", "--list"}, {"create", "connect", "subscribe --list", "addsink 1 -> 1007", "removesink 1007",
                            "release subscription --list"},
         true, "Subscribing to channel '--list'", ""},
        {{"-x"}, {"create", "connect", "subscribe -x", "addsink 1 -> 1007", "removesink 1007", "release subscription -x"},
         true, "", "vesk-watch: note: '-x' is taken as a channel name; options start with '--' and go before the names\n"},
        {{"--bogus", "--list"}, {}, false, "",
         "ERROR: Command '--bogus' not recognised\nTry 'vesk-watch --help' for syntax\n"},
        {{"--attrs", "--bogus"}, {}, false, "",
         "ERROR: Command '--bogus' not recognised\nTry 'vesk-watch --help' for syntax\n"},
        {{"--%s%n"}, {}, false, "", "ERROR: Command '--%s%n' not recognised\nTry 'vesk-watch --help' for syntax\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += "'" + arg + "' ";
        // The record of the previous row would otherwise stand in front of this row's calls.
        bus.calls.clear();
        const Outcome outcome = Run(c.args, {}, StopAtOnce);
        EXPECT_EQ(bus.calls, c.calls) << line;
        EXPECT_EQ(outcome.result, c.result) << line;
        // An empty text is found in any output, so rows with "" leave standard output unchecked
        // here, while standard error is compared in full.
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << line << "\n" << outcome.out;
        EXPECT_EQ(outcome.err, c.err) << line;
    }
}

TEST_F(WatchAppTest, HelpPrintsTheTenLines)
{
    const Outcome outcome = Run({"--help"});
    EXPECT_TRUE(outcome.result);
    // The whole text is compared, blank lines and column spacing included, so a change to the help
    // text has to be made here too.
    EXPECT_EQ(outcome.out,
              "Syntax:  vesk-watch [--<option> ...] --<command> [<arg> ...]\n"
              "Commands:\n"
              "  --help                            Display this message\n"
              "  --list                            Show a list of all current channels\n"
              "  --monitor <channel-names>         Monitor the specified channels\n"
              "\n"
              "Options:\n"
              "  --attrs                           Show all event attributes (monitor mode)\n"
              "\n"
              "If no --<command> is given, this defaults to --monitor mode\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(WatchAppTest, ListPrintsTheSortedChannelsAndTheirCount)
{
    // Given out of order on purpose. The expected order is by bytes: the capital A comes before
    // the small letters, and "orders" before the longer "orders.new".
    bus.channels = {"prices", "orders.new", "Alerts", "orders"};
    const Outcome outcome = Run({"--list"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out,
              "Connecting to daemon... OK\n"
              "Found 4 channels in daemon\n"
              "> Alerts\n"
              "> orders\n"
              "> orders.new\n"
              "> prices\n"
              "Done\n");
}

TEST_F(WatchAppTest, FailuresOfTheBusArePrintedWhereTheyHappen)
{
    // One row for each stage that can fail. The calls end with the failing stage, and standard
    // output tells the first two from the third: the connection line ends in FAILED, or in OK when
    // only the list is refused.
    static const struct {
        const char* what;
        bool createFails, connectFails, listFails;
        std::vector<std::string> calls;
        const char* out;
        const char* err;
    } cases[] = {
        {"no component", true, false, false, {"create"}, "Connecting to daemon... FAILED\n",
         "Failed to initialise shared connector\nno component 'veskcore:helper' is available\n"},
        {"no connection", false, true, false, {"create", "connect"}, "Connecting to daemon... FAILED\n",
         "Failed to initialise shared connector\ncannot connect to nats://127.0.0.1:1: connection refused\n"},
        {"no list", false, false, true, {"create", "connect", "list"}, "Connecting to daemon... OK\n",
         "FAILED to get channel list - the daemon did not answer\n"},
    };
    for (const auto& c : cases) {
        // All three flags are set in every round, so a failure switched on for one row does not
        // carry over into the next.
        bus.createFails = c.createFails;
        bus.connectFails = c.connectFails;
        bus.listFails = c.listFails;
        bus.calls.clear();
        const Outcome outcome = Run({"--list"});
        EXPECT_FALSE(outcome.result) << c.what;
        EXPECT_EQ(bus.calls, c.calls) << c.what;
        EXPECT_EQ(outcome.out, c.out) << c.what;
        EXPECT_EQ(outcome.err, c.err) << c.what;
    }
}

TEST_F(WatchAppTest, AFailedConnectionSubscribesNothing)
{
    bus.connectFails = true;
    // The stop entry is a safeguard: if the monitor went on after the failed connection, it would
    // end and fail the checks below instead of waiting for events.
    const Outcome outcome = Run({"a", "b"}, {}, StopAtOnce);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "Connecting to daemon... FAILED\n");
    EXPECT_EQ(bus.calls, (std::vector<std::string>{"create", "connect"}));
}

TEST_F(WatchAppTest, MonitorReportsEveryKindOfCallbackInTheOrderPosted)
{
    const Outcome outcome = Run({"--attrs", "orders.*", "prices"}, [this](watch_app& app) {
        // Cookies follow the order of the names, so 1 is orders.* and 2 is prices. Both sinks must
        // be there before the first delivery, as the calls below alternate between them.
        bus.WaitForSinks(2);
        Deliver(SinkOf(1), 1, NewEvent("orders.new", "e1"));
        SinkOf(2)->veskConnectionState(2, false);
        SinkOf(1)->veskPublisherState(1, true);
        SinkOf(2)->veskConnectionState(2, true);
        Deliver(SinkOf(2), 2, NewEvent("prices", "e2"));
        SinkOf(1)->veskPublisherState(1, false);
        // Posted last from the same thread, the signal stands behind all six callbacks, so each of
        // them is reported before the closing lines.
        app.Signal(kovSignal::Interrupt);
    });
    EXPECT_TRUE(outcome.result);
    // The name in angle brackets is the one given on the command line, the one behind channel= is
    // the event's own; with a pattern such as orders.* they differ. Because of --attrs each event
    // is followed by its data line.
    EXPECT_EQ(outcome.out,
              "Connecting to daemon... OK\n"
              "Subscribing to channel 'orders.*' ... Registering sink... OK\n"
              "Subscribing to channel 'prices' ... Registering sink... OK\n"
              "Subscriptions done, processing events\n"
              "<orders.*> EVENT: channel='orders.new' event-id='e1'\n"
              "-->> data: payload of e1\n"
              "<prices> CONNECTION STATE: NOT CONNECTED\n"
              "<orders.*> PUBLISHER STATE: Connected\n"
              "<prices> CONNECTION STATE: Connected\n"
              "<prices> EVENT: channel='prices' event-id='e2'\n"
              "-->> data: payload of e2\n"
              "<orders.*> PUBLISHER STATE: NOT CONNECTED\n"
              "Termination signal detected.  Revoking subscriptions\n"
              "Done\n");
    EXPECT_EQ(outcome.err, "");
    // Every reported event has been let go again, neither leaked in the loop nor kept by the
    // queue.
    EXPECT_EQ(eventsAlive, 0);
}

TEST_F(WatchAppTest, CountEndsAfterTheNthEventWithTheClosingLinesAndReleasesWhatCameAfter)
{
    // No signal is posted here, so Main returns only if the count itself ends the loop.
    const Outcome outcome = Run({"--count=2", "x"}, [this](watch_app&) {
        bus.WaitForSinks(1);
        for (const char* id : {"1", "2", "3"}) Deliver(SinkOf(1), 1, NewEvent("x", id));
    });
    EXPECT_TRUE(outcome.result);
    // The closing lines must follow the second event directly, which leaves no room for the third.
    EXPECT_NE(outcome.out.find("<x> EVENT: channel='x' event-id='1'\n<x> EVENT: channel='x' event-id='2'\n"
                               "Termination signal detected.  Revoking subscriptions\nDone\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(CountOf(outcome.out, "EVENT"), 2u);
    EXPECT_EQ(eventsAlive, 0);
}

TEST_F(WatchAppTest, JsonOfAnEventWithoutItsContentInterfaceCarriesWhatItsTextsSay)
{
    const Outcome outcome = Run({"--json", "x.*"}, [this](watch_app& app) {
        bus.WaitForSinks(1);
        SinkOf(1)->veskPublisherState(1, true);  // the first line, which Run takes for the banner
        Deliver(SinkOf(1), 1, NewEvent("x.\x1b", "e\"1"));
        app.Signal(kovSignal::Terminate);
    });
    EXPECT_TRUE(outcome.result);
    // Standard output holds the JSON lines alone.
    const std::regex line(R"(\{"type":"event","channel_given":"x\.\*","channel":"x\.\\u001b","id":"e\\"1",)"
                          R"("received":"[-0-9T:.]{26}Z","data":"payload"\}\n)");
    // The state report was cut off as the first line, so the whole remaining output has to be this
    // one object. A progress line on standard output would break the match.
    EXPECT_TRUE(std::regex_match(outcome.out, line)) << outcome.out;
    EXPECT_EQ(outcome.err.rfind("VESK Event Watch Utility", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("Subscriptions done, processing events\nTermination signal detected."), std::string::npos)
        << outcome.err;
    EXPECT_EQ(eventsAlive, 0);
}

TEST_F(WatchAppTest, ALossIsAJsonObjectWithItsCountAndStampedLikeEveryReport)
{
    // The count is the largest 64-bit value, 2^64 - 1. A signed number would print it as -1, and a
    // double would round it up to a number ending in 616 instead of 615.
    static const struct {
        std::vector<std::string> args;
        const char* line;  // a regular expression
    } cases[] = {
        {{"--json", "x"}, R"(\{"type":"loss","channel_given":"x","count":18446744073709551615,"received":"[-0-9T:.]{26}Z"\}\n)"},
        {{"--timestamps", "x"}, R"([-0-9T:.]{26}Z <x> LOST: 18446744073709551615 events\n)"},
        {{"x"}, R"(<x> LOST: 18446744073709551615 events\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome outcome = Run(c.args, [this](watch_app& app) {
            bus.WaitForSinks(1);
            SinkOf(1)->veskPublisherState(1, true);  // the first line, which Run takes for the banner
            IVESKLossSink* losses = nullptr;
            // The loss interface is reached through the event sink, as a bus would ask for it. The
            // lookup adds a reference, which the Release below gives back.
            ASSERT_TRUE(SinkOf(1)->QueryInterface("IVESKLossSink", reinterpret_cast<void**>(&losses)));
            losses->veskLoss(1, UINT64_MAX);
            losses->Release();
            app.Signal(kovSignal::Terminate);
        });
        // With --json the closing lines go to standard error, so the search finds nothing and the
        // whole text is kept.
        const std::string reports = outcome.out.substr(0, outcome.out.find("Termination signal detected."));
        // Takes the last line with its line end. The search starts at size - 2 to step over the
        // final line end: in "a\nb\n" it starts at b, finds the line end at 1 and yields "b\n".
        // With a single line nothing is found, npos + 1 becomes 0, and that line is taken.
        const std::string loss = reports.substr(reports.find_last_of('\n', reports.size() - 2) + 1);
        EXPECT_TRUE(std::regex_match(loss, std::regex(c.line))) << outcome.out;
        {
            // A registration left from this round would let WaitForSinks return at once in the
            // next, and SinkOf would hand out a sink of a component that is already gone.
            std::lock_guard<std::mutex> lock(bus.mutex);
            bus.registrations.clear();
        }
    }
}

TEST_F(WatchAppTest, WithoutAttrsAnEventIsItsLineAloneAndTheChannelIsAskedBeforeTheId)
{
    // Declared outside the lambda because its record of calls is read after Run, when the thread
    // that made the event has been joined.
    FakeEvent* event = nullptr;
    const Outcome outcome = Run({"x"}, [&](watch_app& app) {
        bus.WaitForSinks(1);
        event = NewEvent("x", "7");
        event->AddRef();  // kept to read its calls afterwards
        Deliver(SinkOf(1), 1, event);
        app.Signal(kovSignal::Terminate);
    });
    EXPECT_NE(outcome.out.find("<x> EVENT: channel='x' event-id='7'\nTermination"), std::string::npos) << outcome.out;
    // The list is exact, so it also shows that nothing else, such as the data, is asked of an
    // event when --attrs is not given.
    EXPECT_EQ(event->calls, (std::vector<std::string>{"GetChannel", "GetEventID"}));
    event->Release();
}

TEST_F(WatchAppTest, TheSameNameTwiceMakesTwoSubscriptionsAndTwoRevocations)
{
    const Outcome outcome = Run({"a", "a"}, {}, StopAtOnce);
    // Equal names are not merged: each gets its own cookie, registration and removal.
    EXPECT_EQ(bus.calls, (std::vector<std::string>{"create", "connect", "subscribe a", "addsink 1 -> 1007", "subscribe a",
                                                   "addsink 2 -> 1014", "removesink 1007", "removesink 1014",
                                                   "release subscription a", "release subscription a"}));
}

TEST_F(WatchAppTest, AFailedSubscriptionIsReportedAndTheOthersAreStillTried)
{
    bus.refused = {"bad"};
    // The last name holds a printf conversion. It must come out unchanged, which would fail if a
    // name were ever used as a format string.
    const Outcome outcome = Run({"a", "bad", "b%s"}, {}, StopAtOnce);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out,
              "Connecting to daemon... OK\n"
              "Subscribing to channel 'a' ... Registering sink... OK\n"
              "Subscribing to channel 'bad' ... FAILED\n"
              "Subscribing to channel 'b%s' ... Registering sink... OK\n"
              "Subscriptions done, processing events\n"
              "Termination signal detected.  Revoking subscriptions\n"
              "Done\n");
    EXPECT_EQ(outcome.err, "subscription to 'bad' refused\n");
    // The failed name used up cookie 2.
    EXPECT_EQ(bus.calls, (std::vector<std::string>{"create", "connect", "subscribe a", "addsink 1 -> 1007", "subscribe bad",
                                                   "subscribe b%s", "addsink 3 -> 1021", "removesink 1007",
                                                   "removesink 1021", "release subscription a",
                                                   "release subscription b%s"}));
}

// A name is kept as it was typed, and given to the bus so, but shown by the runtime's escaping
// rule wherever a line shows it; a name that needs no escaping is shown byte for byte.
TEST_F(WatchAppTest, NamesFromTheCommandLineAreShownEscapedInEveryLineThatShowsThem)
{
    static const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain, with a per-cent sign", "orders.%s", "orders.%s"},
        {"euro sign", "pri\xe2\x82\xacs", "pri\xe2\x82\xacs"},
        {"escape sequence", "x\x1b[31my", "x\\x1B[31my"},
        {"line end", "a\nb", "a\\nb"},
        {"backslash", "a\\b", "a\\\\b"},
        {"right-to-left override", "a\xe2\x80\xae" "b", "a\\u{202E}b"},
        {"invalid UTF-8", "a\xff", "a\\xFF"},
        {"C1 CSI", "a\xc2\x9b" "2J", "a\\xC2\\x9B2J"},
        {"tag characters", "a\xf3\xa0\x81\x81\xf3\xa0\x81\xbf", "a\\u{E0041}\\u{E007F}"},
        {"soft hyphen", "a\xc2\xad" "b", "a\\u{00AD}b"},
    };
    std::vector<std::string> args;
    for (const auto& c : cases) args.push_back(c.name);
    // One of the names is refused, so that the line ending in FAILED is covered as well. The set
    // holds the raw name, since that is what the bus is given.
    bus.refused = {"x\x1b[31my"};
    const Outcome outcome = Run(args, [&](watch_app& app) {
        // Ten names are given and one is refused, so nine sinks is all there will ever be; waiting
        // for ten would never end.
        bus.WaitForSinks(std::size(cases) - 1);
        // The refused name has used up its cookie, 3, so the cookies run to the full number of
        // names and the gap is skipped below.
        for (uint32 cookie = 1; cookie <= std::size(cases); ++cookie) {
            IVESKEventSink* sink = SinkOf(cookie);
            if (sink == nullptr) continue;
            Deliver(sink, cookie, NewEvent("c", "e"));
            sink->veskConnectionState(cookie, true);
            sink->veskPublisherState(cookie, false);
        }
        app.Signal(kovSignal::Terminate);
    });
    EXPECT_TRUE(outcome.result);
    for (const auto& c : cases) {
        const bool refused = bus.refused.count(c.name) != 0;
        EXPECT_NE(outcome.out.find("Subscribing to channel '" + c.shown + "' ... " +
                                   (refused ? "FAILED\n" : "Registering sink... OK\n")),
                  std::string::npos)
            << c.what << "\n" << outcome.out;
        if (refused) continue;
        EXPECT_NE(outcome.out.find("<" + c.shown + "> EVENT: channel='c' event-id='e'\n"), std::string::npos) << c.what;
        EXPECT_NE(outcome.out.find("<" + c.shown + "> CONNECTION STATE: Connected\n"), std::string::npos) << c.what;
        EXPECT_NE(outcome.out.find("<" + c.shown + "> PUBLISHER STATE: NOT CONNECTED\n"), std::string::npos) << c.what;
    }
    // The bus must have been asked for the name as typed; an escaped name here would mean a
    // subscription to a different channel.
    for (const auto& c : cases) {
        EXPECT_NE(std::find(bus.calls.begin(), bus.calls.end(), "subscribe " + c.name), bus.calls.end()) << c.what;
    }
    // None of the raw forms may reach the output. They are chosen not to hit legitimate text: a
    // bare line end would match every line, hence "a\nb", and a lone \xe2 would match the euro
    // sign, which is rightly shown as it is.
    for (const char* raw : {"\x1b", "\xe2\x80\xae", "\xff", "\xc2\x9b", "\xf3\xa0", "\xc2\xad", "a\nb"})
        EXPECT_EQ(outcome.out.find(raw), std::string::npos) << kovEscapedText(raw) << " in\n" << kovEscapedText(outcome.out);
}

TEST_F(WatchAppTest, AnUnknownCommandIsNamedEscapedInItsError)
{
    const Outcome outcome = Run({"--a\x1b]0;title\x07\xe2\x80\xae"});
    EXPECT_FALSE(outcome.result);
    // The escape character, the bell and the direction override are made visible, while the
    // printable text between them stays as it was typed.
    EXPECT_EQ(outcome.err, "ERROR: Command '--a\\x1B]0;title\\x07\\u{202E}' not recognised\n"
                           "Try 'vesk-watch --help' for syntax\n");
}

// Without a stop entry posted ahead: the command must end by itself, without waiting for one.
TEST_F(WatchAppTest, EverySubscriptionFailingEndsAtOnceWithALineThatSaysSoAndFails)
{
    // The wording depends on how many names were given. Repeated names count each time: "a", "b",
    // "a" makes 3 given, with three refusals, although only two names differ.
    static const struct {
        std::vector<std::string> names;
        const char* err;
    } cases[] = {
        {{"a"}, "subscription to 'a' refused\n"
                "vesk-watch: no channel could be watched: the one given was refused or invalid\n"},
        {{"a", "b", "a"}, "subscription to 'a' refused\nsubscription to 'b' refused\nsubscription to 'a' refused\n"
                          "vesk-watch: no channel could be watched: every one of the 3 given was refused or invalid\n"},
    };
    bus.refused = {"a", "b"};
    for (const auto& c : cases) {
        bus.calls.clear();
        const Outcome outcome = Run(c.names);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.err, c.err);
        std::string out = "Connecting to daemon... OK\n";
        for (const std::string& name : c.names) out += "Subscribing to channel '" + name + "' ... FAILED\n";
        EXPECT_EQ(outcome.out, out);
        // Creating and connecting make two calls, and each name adds its one attempt: for the
        // three names 2 + 3 = 5.
        EXPECT_EQ(bus.calls.size(), 2 + c.names.size()) << "no sink added, none removed";
    }
}

// One channel that works is enough for the monitor to run as usual.
TEST_F(WatchAppTest, OneWorkingChannelAmongRefusedOnesKeepsTheMonitorRunning)
{
    bus.refused = {"a", "b"};
    // The working name comes last, so the monitor must neither give up after the first refusals
    // nor judge by them alone.
    const Outcome outcome = Run({"a", "b", "c"}, {}, StopAtOnce);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.err, "subscription to 'a' refused\nsubscription to 'b' refused\n");
    EXPECT_NE(outcome.out.find("'c' ... Registering sink... OK\nSubscriptions done, processing events\n"
                               "Termination signal detected.  Revoking subscriptions\nDone\n"),
              std::string::npos)
        << outcome.out;
}

// A signal while later names are still subscribed: they are, and then what came before the
// signal is reported. A second signal at that time skips it instead, and says so.
TEST_F(WatchAppTest, ASignalWhileSubscribingStillSubscribesTheRestThenReportsWhatCameBefore)
{
    // With one signal everything ahead of it is reported. From the second on it is skipped and
    // counted by kind, and a third changes nothing. If nothing was waiting, nothing is said. The
    // rows also cover the singular and plural wording and each kind standing alone.
    static const struct {
        int signals;
        int events;  // events, publisher states and a loss posted ahead of the signals
        int states;
        uint64_t lost;        // the loss's count; 0 for none
        const char* reports;  // what stands between the subscriptions' line and the closing lines
        const char* err;
    } cases[] = {
        {1, 1, 1, 0, "<a> EVENT: channel='a' event-id='before'\n<a> PUBLISHER STATE: Connected\n", ""},
        {2, 1, 1, 0, "", "vesk-watch: skipped 1 waiting event and 1 state report at the second termination signal\n"},
        {3, 1, 1, 0, "", "vesk-watch: skipped 1 waiting event and 1 state report at the second termination signal\n"},
        {2, 2, 0, 0, "", "vesk-watch: skipped 2 waiting events at the second termination signal\n"},
        {2, 1, 0, 0, "", "vesk-watch: skipped 1 waiting event at the second termination signal\n"},
        {2, 0, 2, 0, "", "vesk-watch: skipped 2 waiting state reports at the second termination signal\n"},
        {2, 0, 1, 0, "", "vesk-watch: skipped 1 waiting state report at the second termination signal\n"},
        {2, 3, 2, 0, "", "vesk-watch: skipped 3 waiting events and 2 state reports at the second termination signal\n"},
        {2, 0, 0, 0, "", ""},
        {1, 1, 0, 7, "<a> EVENT: channel='a' event-id='before'\n<a> LOST: 7 events\n", ""},
        // A skipped loss report is no state report: the events it told of are counted apart.
        {2, 1, 0, 7, "",
         "vesk-watch: skipped 1 waiting event at the second termination signal\n"
         "vesk-watch: the loss reports skipped at the second termination signal told of 7 lost events\n"},
        {2, 0, 0, 1, "", "vesk-watch: the loss reports skipped at the second termination signal told of 1 lost event\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signals) + " signals after " + std::to_string(c.events) + " events, " +
                     std::to_string(c.states) + " states and a loss of " + std::to_string(c.lost));
        // There is no bus thread in this test: everything happens from within the subscriptions.
        // It refers to this round's row, so it has to be set again for each one.
        bus.onSubscribe = [&](const std::string& name) {
            // By now channel a has its sink under cookie 1 but the dispatch loop has not started,
            // so the order and the number of waiting entries are fixed and no timing is involved.
            if (name == "b") {
                for (int i = 0; i < c.events; ++i) Deliver(SinkOf(1), 1, NewEvent("a", "before"));
                for (int i = 0; i < c.states; ++i) SinkOf(1)->veskPublisherState(1, true);
                if (c.lost > 0) {
                    IVESKLossSink* losses = nullptr;
                    ASSERT_TRUE(SinkOf(1)->QueryInterface("IVESKLossSink", reinterpret_cast<void**>(&losses)));
                    losses->veskLoss(1, c.lost);
                    losses->Release();
                }
                // The component is not at hand inside the hook, so the signal handler is asked for
                // through the sink, and the reference gained is given back afterwards.
                IKOVSignalHandler* handler = nullptr;
                SinkOf(1)->QueryInterface("IKOVSignalHandler", reinterpret_cast<void**>(&handler));
                for (int i = 0; i < c.signals; ++i) handler->Signal(kovSignal::Terminate);
                handler->Release();
            }
            // Lands behind the stop entry, so it is reported in none of the rows, nor counted
            // among the skipped.
            if (name == "c") Deliver(SinkOf(1), 1, NewEvent("a", "after"));
        };
        {
            std::lock_guard<std::mutex> lock(bus.mutex);
            // Without this, SinkOf(1) could find the sink of the previous round's component, which
            // no longer exists.
            bus.registrations.clear();
        }
        const Outcome outcome = Run({"a", "b", "c"});
        EXPECT_EQ(outcome.out, std::string("Connecting to daemon... OK\n"
                                           "Subscribing to channel 'a' ... Registering sink... OK\n"
                                           "Subscribing to channel 'b' ... Registering sink... OK\n"
                                           "Subscribing to channel 'c' ... Registering sink... OK\n"
                                           "Subscriptions done, processing events\n") +
                                   c.reports +
                                   "Termination signal detected.  Revoking subscriptions\n"
                                   "Done\n");
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(afterMainEventsAlive, 1) << "the event behind the stop entry waits in the queue";
        EXPECT_EQ(eventsAlive, 0) << "and is released with the component";
    }
}

// An event whose report waits, in GetChannel, until the test lets it go: the dispatch loop is
// held inside a report while the rest of the backlog waits.
class HeldEvent : public FakeEvent {
public:
    using FakeEvent::FakeEvent;
    // The channel is the first thing a report asks of an event, so waiting here stops the dispatch
    // loop before the event's line is complete.
    bool GetChannel(kovString& channel) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            // Waiting gives up the mutex, so that Let can get in. The condition is checked first,
            // so a Let that came earlier is not missed, and the flag stays set, so later calls
            // pass straight through.
            m_changed.wait(lock, [this] { return m_released; });
        }
        return FakeEvent::GetChannel(channel);
    }
    void WaitUntilEntered()
    {
        // Returns at once if the report has already begun; the flag remembers it, so the
        // notification can't be lost.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void Let()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        // Both sides wait on the same condition variable, so each change wakes all waiters and
        // each checks its own flag.
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// The first signal lets the backlog ahead of it be reported; a second one, while that goes
// on, skips the rest of it: the report being printed is finished, the closing lines follow,
// and standard error counts what was skipped. A signal after the first stop entry has been
// taken finds nothing to skip and says nothing.
TEST_F(WatchAppTest, ASecondSignalWhileTheBacklogIsReportedSkipsTheRestAndCountsIt)
{
    constexpr int kWaiting = 1000;
    static const struct {
        int signals;
        const char* err;
    } cases[] = {
        {1, ""},
        {2, "vesk-watch: skipped 1000 waiting events and 2 state reports at the second termination signal\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signals) + " signals");
        {
            std::lock_guard<std::mutex> lock(bus.mutex);
            bus.registrations.clear();
        }
        const Outcome outcome = Run({"a"}, [&](watch_app& app) {
            bus.WaitForSinks(1);
            HeldEvent* held = new HeldEvent("a", "held", eventsAlive);
            held->AddRef();  // kept to let it go
            // The queue is built in a fixed order: the held event, a state, 1000 events, another
            // state, the first stop entry and one event behind it. The dispatch loop can't get
            // past the held event meanwhile.
            Deliver(SinkOf(1), 1, held);
            SinkOf(1)->veskConnectionState(1, false);
            for (int i = 0; i < kWaiting; ++i) Deliver(SinkOf(1), 1, NewEvent("a", std::to_string(i).c_str()));
            SinkOf(1)->veskConnectionState(1, true);
            app.Signal(kovSignal::Interrupt);
            Deliver(SinkOf(1), 1, NewEvent("a", "behind"));
            // Only once the loop is inside the held event's report is that event surely taken from
            // the queue. It is then finished rather than skipped, which leaves exactly 1000 events
            // and 2 states for the second signal to count.
            held->WaitUntilEntered();
            // Starts at 1 because the first signal has been posted above, so the row with one
            // signal sends none here.
            for (int i = 1; i < c.signals; ++i) app.Signal(kovSignal::Terminate);
            held->Let();
            held->Release();
        });
        EXPECT_TRUE(outcome.result);
        EXPECT_EQ(outcome.err, c.err);
        const std::string closing = "Termination signal detected.  Revoking subscriptions\nDone\n";
        // Guards the next line, where a shorter output would make the unsigned subtraction wrap
        // around.
        ASSERT_GE(outcome.out.size(), closing.size());
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - closing.size()), closing);
        EXPECT_NE(outcome.out.find("<a> EVENT: channel='a' event-id='held'\n"), std::string::npos) << outcome.out;
        // With one signal the held event and the 1000 behind it are printed, 1001 in all; with two
        // only the held one.
        EXPECT_EQ(CountOf(outcome.out, " EVENT: "), c.signals == 1 ? kWaiting + 1 : 1);
        EXPECT_EQ(outcome.out.find("behind"), std::string::npos);
        EXPECT_EQ(afterMainEventsAlive, 1) << "the event behind the stop entry waits in the queue";
        EXPECT_EQ(eventsAlive, 0);
    }
}

TEST_F(WatchAppTest, CallbacksDuringRevocationAreNeverReportedAndReleasedWithTheComponent)
{
    // The bus may still call a sink while it is being removed. By that time the dispatch loop has
    // ended, so these callbacks enter the queue but nobody takes them out.
    bus.onRemoveSink = [&](uint32) {
        Deliver(SinkOf(1), 1, NewEvent("a", "late"));
        SinkOf(1)->veskConnectionState(1, false);
    };
    const Outcome outcome = Run({"a"}, {}, StopAtOnce);
    EXPECT_EQ(outcome.out.find("late"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("CONNECTION STATE"), std::string::npos) << outcome.out;
    // The late event was accepted and is still queued when Main returns; releasing the component
    // then brings the count to 0.
    EXPECT_EQ(afterMainEventsAlive, 1);
    EXPECT_EQ(eventsAlive, 0);
}

TEST_F(WatchAppTest, AnUnknownCookieOrAMissingEventIsReportedAndTheLineStillPrinted)
{
    const Outcome outcome = Run({"a"}, [this](watch_app& app) {
        bus.WaitForSinks(1);
        // No channel was subscribed under cookie 99, so the name in angle brackets is empty, but
        // the event itself is still reported.
        Deliver(SinkOf(1), 99, NewEvent("a", "e"));
        // Here it is the other way round: the cookie is known, and the missing event leaves its
        // channel and id empty.
        SinkOf(1)->veskEvent(1, nullptr);
        app.Signal(kovSignal::Terminate);
    });
    EXPECT_NE(outcome.out.find("<> EVENT: channel='a' event-id='e'\n<a> EVENT: channel='' event-id=''\n"),
              std::string::npos)
        << outcome.out;
    // These texts read like expressions from the program's source, so renaming something in them
    // there may need the same change here.
    EXPECT_NE(outcome.err.find("m_cookieMap->Lookup(entry.cookie, chan)"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("watch/main:"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("ptr != NULL"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("m_ptr != NULL"), std::string::npos) << outcome.err;
}

TEST_F(WatchAppTest, EventsFromManyThreadsAreAllReportedInEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    const Outcome outcome = Run({"a"}, [this](watch_app& app) {
        bus.WaitForSinks(1);
        // Looked up once, before the publishers start; they share the one sink and call it at the
        // same time.
        IVESKEventSink* sink = SinkOf(1);
        std::vector<std::thread> publishers;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value, because the loop goes on changing t while
            // the threads run.
            publishers.emplace_back([this, sink, t] {
                for (int i = 0; i < kEach; ++i)
                    Deliver(sink, 1, NewEvent("a", (std::to_string(t) + ":" + std::to_string(i)).c_str()));
            });
        }
        // The signal must not overtake a publisher: only after all are joined does the stop entry
        // stand behind all 4 * 2000 = 8000 events.
        for (std::thread& p : publishers) p.join();
        app.Signal(kovSignal::Terminate);
    });
    // Holds the next number expected from each thread. How the threads mix is left open; only the
    // order within each one is checked.
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    const std::string marker = "event-id='";
    for (size_t at = outcome.out.find(marker); at != std::string::npos; at = outcome.out.find(marker, at + 1)) {
        const size_t colon = outcome.out.find(':', at);
        // stoi stops at the first character that is no digit, so from the id 2:15 it reads thread
        // 2 here, and 15 from behind the colon.
        const int thread = std::stoi(outcome.out.substr(at + marker.size()));
        const int sequence = std::stoi(outcome.out.substr(colon + 1));
        // A lost, repeated or swapped event breaks the sequence here. The total below also catches
        // events missing at the end of a thread's run, which leave no gap.
        ASSERT_EQ(sequence, next[thread]) << "thread " << thread;
        ++next[thread];
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kEach);
    EXPECT_EQ(eventsAlive, 0);
}

// These tests make the component by hand and never call Main, so they need neither the fake bus
// nor the captured output.
class WatchAppParts : public ::testing::Test {};

TEST_F(WatchAppParts, TheThreeInterfaceNamesResolveToTheirPartsAndShareOneCount)
{
    watch_app* app = new watch_app;  // one reference, the creator's
    void* part = nullptr;
    // Each successful lookup adds a reference, even though the pointer is only compared here; the
    // releases at the end account for them.
    ASSERT_TRUE(app->QueryInterface("IKOVInterface", &part));
    EXPECT_EQ(part, static_cast<IKOVInterface*>(app));
    ASSERT_TRUE(app->QueryInterface("IVESKEventSink", &part));
    EXPECT_EQ(part, static_cast<IVESKEventSink*>(app));
    // The cast from void* is valid only because the lookup stores the address of exactly this
    // part. With several base classes the parts lie at different addresses, which is why each
    // result is compared with its own static_cast.
    IVESKEventSink* sink = static_cast<IVESKEventSink*>(part);
    ASSERT_TRUE(sink->QueryInterface("IKOVSignalHandler", &part));
    EXPECT_EQ(part, static_cast<IKOVSignalHandler*>(app));
    IKOVSignalHandler* handler = static_cast<IKOVSignalHandler*>(part);
    // An unknown name must also clear the pointer, which still held the previous part, and it adds
    // no reference.
    EXPECT_FALSE(app->QueryInterface("IVESKHelper", &part));
    EXPECT_EQ(part, nullptr);

    EXPECT_EQ(handler->AddRef(), 5u);  // creator + three lookups + this
    EXPECT_EQ(sink->Release(), 4u);
    EXPECT_EQ(static_cast<IKOVInterface*>(app)->Release(), 3u);
    EXPECT_EQ(handler->Release(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
    // The count reaches 0 and the component is destroyed, so none of the three pointers may be
    // used after this line.
    EXPECT_EQ(handler->Release(), 0u);  // the creator's reference, through yet another part
}

TEST_F(WatchAppParts, TheLastReleaseDestroysTheComponentAndReleasesWhatItStillQueued)
{
    std::atomic<int> alive{0};
    watch_app* app = new watch_app;
    for (const char* id : {"ahead", "behind"}) {
        FakeEvent* event = new FakeEvent("a", id, alive);
        // Posted directly, without Main: nothing ever runs the dispatch loop, so all entries stay
        // queued.
        app->veskEvent(1, event);
        event->Release();  // the bus's reference; the queue keeps its own
        // Puts the stop entry between the two events, so that the cleanup has to go past it to
        // reach the second one.
        if (id[0] == 'a') app->Signal(kovSignal::Terminate);
    }
    // The bus's references are gone, so it is the queue alone that keeps both events alive.
    EXPECT_EQ(alive, 2);
    // Gives up the creator's reference, the only one there is, through a part other than the one
    // the component was created as. Both events must be freed with it, the one behind the stop
    // entry included.
    static_cast<IVESKEventSink*>(app)->Release();
    EXPECT_EQ(alive, 0);
}

}  // namespace
