// The report forms of the monitor end to end: --timestamps in front of every report line, and
// --json for the state reports, beside the text that the plain monitor writes unchanged.

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "WatchE2E.h"

namespace {

// The trailing space belongs to the stamp, so a report's own pattern can be appended directly.
// Before the Z a stamp has 26 characters, the last six of them the fraction of the second.
const std::string kStamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z ";

// The lines between the opening and the closing lines of a monitor's output.
std::vector<std::string> ReportLines(const std::string& out)
{
    // Both ends are found by comparing whole lines, so the opening and closing lines must stay
    // unstamped even under --timestamps. The flag is set after the push, which keeps the opening
    // line out, and the break comes before the push, which keeps the closing line out. Without an
    // opening line the result is empty.
    std::vector<std::string> reports;
    bool inside = false;
    for (const std::string& line : Lines(out)) {
        if (line == "Termination signal detected.  Revoking subscriptions") break;
        if (inside) reports.push_back(line);
        if (line == "Subscriptions done, processing events") inside = true;
    }
    return reports;
}

TEST(ReportForms, TimestampsStandInFrontOfEveryReportLineAttributesIncluded)
{
    // Declared first, the server is destroyed last, after the two child processes that work
    // against it.
    NatsServer server;
    ChildProcess watch(WatchArgs({"--timestamps", "--attrs", "stamped"}), DaemonEnv(server));
    // This report shows that the channel is being watched, so the publisher started below cannot
    // send its events too early.
    ASSERT_TRUE(watch.WaitForStdout("<stamped> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout();
    ChildProcess publisher(PublishArgs({"--count=2", "--rate=0", "--attr=Colour:blue", "stamped"}), DaemonEnv(server));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("-->> data: event\n")) << watch.Stdout();
    // One data line is not enough: the signal may go out only when the second event has been
    // reported too.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(watch.Stdout(), "-->> data: event\n") == 2; })) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    const std::vector<std::string> reports = ReportLines(watch.Stdout());
    const std::regex report(kStamp + "(<stamped> (PUBLISHER STATE: .*|EVENT: channel='stamped' event-id='stamped-[12]')|"
                                     "-->> (Colour: blue|Vesk-Event-Id: stamped-[12]|Vesk-Publisher: [^ ]+|Vesk-Sequence: [12]|data: event))");
    // One publisher state, then for each of the two events its own line and five attribute lines:
    // 1 + 2 * 6 = 13. Further state lines may arrive, hence a lower bound.
    EXPECT_GE(reports.size(), 1u + 2 * 6);
    for (const std::string& line : reports) EXPECT_TRUE(std::regex_match(line, report)) << line;
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(ReportForms, WithoutTheNewOptionsTheReportsAreAsBefore)
{
    NatsServer server;
    ChildProcess watch(WatchArgs({"plain"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<plain> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout();
    ChildProcess publisher(PublishArgs({"--count=1", "--rate=0", "plain"}), DaemonEnv(server));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("<plain> EVENT: channel='plain' event-id='plain-1'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    // The publisher's presence may come before its event or after it.
    const std::vector<std::string> reports = ReportLines(watch.Stdout());
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], "<plain> PUBLISHER STATE: NOT CONNECTED");
    // Comparing whole lines also rejects a stamp in front and any attribute line.
    for (const std::string& line : reports) {
        EXPECT_TRUE(line == "<plain> EVENT: channel='plain' event-id='plain-1'" ||
                    line == "<plain> PUBLISHER STATE: Connected" || line == "<plain> PUBLISHER STATE: NOT CONNECTED")
            << line;
    }
    // The loop above would accept the same event twice; this count does not.
    EXPECT_EQ(CountOf(watch.Stdout(), "<plain> EVENT: "), 1u);
}

TEST(ReportForms, JsonGivesTheConnectionAndPublisherStatesAsObjectsAndNothingElseOnStdout)
{
    NatsServer server;
    // The two text options are given beside --json to show that they add no text lines. The
    // pattern differs from the published channel st.a, so "channel_given" and "channel" can be
    // told apart.
    ChildProcess watch(WatchArgs({"--json", "--attrs", "--timestamps", "st.*"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("\"type\":\"publisher_state\",\"channel_given\":\"st.*\",\"connected\":false"))
        << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=1", "--rate=1", "st.a"}), DaemonEnv(server));
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    ASSERT_TRUE(watch.WaitForStdout("\"type\":\"event\"")) << watch.Stdout();
    // Each state is awaited before the next change, so the monitor has reported the lost
    // connection before the server comes back.
    server.Stop();
    ASSERT_TRUE(watch.WaitForStdout("{\"type\":\"connection_state\",\"channel_given\":\"st.*\",\"connected\":false,"))
        << watch.Stdout();
    server.Restart();
    ASSERT_TRUE(watch.WaitForStdout("{\"type\":\"connection_state\",\"channel_given\":\"st.*\",\"connected\":true,"))
        << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);

    std::istringstream in(watch.Stdout());
    size_t objects = 0;
    for (std::string line; std::getline(in, line); ++objects) {
        const nlohmann::json report = nlohmann::json::parse(line);  // throws, failing the test, on anything else
        EXPECT_TRUE(report.is_object()) << line;
        EXPECT_TRUE(report.contains("received")) << line;
        if (report.at("type") == "event") {
            EXPECT_EQ(report.at("channel"), "st.a");
            EXPECT_EQ(report.at("id"), "st.a-1");
            EXPECT_EQ(report.at("headers").at("Vesk-Event-Id"), nlohmann::json::array({"st.a-1"}));
            EXPECT_EQ(report.at("data"), "event");
        }
    }
    EXPECT_GE(objects, 5u);  // publisher NOT CONNECTED, Connected, the event, connection lost and back
    const std::string err = watch.Stderr();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. Under --json the banner and the progress lines go to standard error.
    EXPECT_EQ(err.rfind("VESK Event Watch Utility - vesk-watch " VESK_VERSION "\nConnecting to daemon... OK\n", 0), 0u)
        << err;
    EXPECT_NE(err.find("Subscribing to channel 'st.*' ... Registering sink... OK\nSubscriptions done, processing events\n"),
              std::string::npos)
        << err;
    const std::string closing = "Termination signal detected.  Revoking subscriptions\nDone\n";
    EXPECT_EQ(err.substr(err.size() - closing.size()), closing) << err;
}

}  // namespace
