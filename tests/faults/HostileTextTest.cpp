// Text that could drive a terminal or hide what it says (escape sequences, other control
// characters, invalid UTF-8, characters that reorder text or that a terminal shows as nothing)
// reaches the user's screen only escaped, in every place that shows it, on every bus: the names
// typed on the command line (the Subscribing line, the <name> of every report, the error that
// refuses one) and what comes from the bus (channels, ids, headers, payloads, listed names).
// The messages are made with each bus's own client: no VESK publisher would send them.

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <csignal>
#include <memory>
#include <utility>

#include "tests/faults/BusUnderTest.h"
#include "tests/support/ShownBytes.h"
#include "tests/watch/WatchE2E.h"

namespace {

// Whether a terminal may act on `code` or show it as nothing, by ICU's answer for that one
// character (not the set that the program builds): controls (Cc), format characters (Cf), line
// and paragraph separators, private use, noncharacters and default-ignorable code points.
bool IsTerminalControl(UChar32 code)
{
    const int8_t type = u_charType(code);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
           type == U_PARAGRAPH_SEPARATOR || type == U_PRIVATE_USE_CHAR ||
           u_hasBinaryProperty(code, UCHAR_NONCHARACTER_CODE_POINT) ||
           u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// The position of the first byte in `text` that is no well-formed UTF-8 or starts a character
// that a terminal may act on, line ends aside; npos when there is none.
size_t FirstTerminalControl(const std::string& text)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 code = 0;
        U8_NEXT(bytes, at, length, code);
        if (code < 0 || (code != '\n' && IsTerminalControl(code))) return static_cast<size_t>(start);
    }
    return std::string::npos;
}

// What MQTT takes as a string (a topic, a property): well-formed UTF-8 without control
// characters or noncharacters.
bool IsMqttString(const std::string& text)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < length;) {
        UChar32 code = 0;
        U8_NEXT(bytes, at, length, code);
        if (code < 0 || u_charType(code) == U_CONTROL_CHAR || u_hasBinaryProperty(code, UCHAR_NONCHARACTER_CODE_POINT))
            return false;
    }
    return true;
}

TEST(HostileBusText, EveryFieldOfAnEventIsShownEscaped)
{
    static const struct {
        const char* field;
        std::string subject;
        const char* reply;
        Attributes headers;
        std::string payload;
        std::string shown;  // how the report shows it
    } cases[] = {
        {"channel", "hostile.\x1b]0;title\x07", nullptr, {}, "",
         "<hostile.>> EVENT: channel='hostile.\\x1B]0;title\\x07' event-id='1'\n"},
        {"channel, invalid UTF-8", "hostile.\xff\xfe\xc2\x9b" "2J", nullptr, {}, "",
         "<hostile.>> EVENT: channel='hostile.\\xFF\\xFE\\xC2\\x9B2J' event-id='2'\n"},
        {"channel, right-to-left override and line separator", "hostile.rtl\xe2\x80\xae.sep\xe2\x80\xa8", nullptr,
         {}, "",
         "<hostile.>> EVENT: channel='hostile.rtl\\u{202E}.sep\\u{2028}' event-id='3'\n"},
        {"event id", "hostile.id", nullptr, {{"Vesk-Event-Id", "id\x1b[2J\x01\x7f\xff\xc2\x9b"}}, "",
         "<hostile.>> EVENT: channel='hostile.id' event-id='id\\x1B[2J\\x01\\x7F\\xFF\\xC2\\x9B'\n"},
        {"event id from Nats-Msg-Id", "hostile.msgid", nullptr, {{"Nats-Msg-Id", "m\x1b[8m\\"}}, "",
         "<hostile.>> EVENT: channel='hostile.msgid' event-id='m\\x1B[8m\\\\'\n"},
        {"event id, right-to-left override and line separator", "hostile.rtl-id", nullptr,
         {{"Vesk-Event-Id", "id\xe2\x80\xae" "cba\xe2\x80\xa8" "next"}}, "",
         "<hostile.>> EVENT: channel='hostile.rtl-id' event-id='id\\u{202E}cba\\u{2028}next'\n"},
        {"header name", "hostile.name", nullptr, {{"X-\x1b[1mBold\x08", "v"}}, "",
         "-->> X-\\x1B[1mBold\\x08: v\n"},
        {"header name, right-to-left override and line separator", "hostile.rtl-name", nullptr,
         {{"X-\xe2\x80\xae" "Rtl\xe2\x80\xa8", "v"}}, "", "-->> X-\\u{202E}Rtl\\u{2028}: v\n"},
        {"header value", "hostile.value", nullptr, {{"Colour", "\x1b[31mred\x1b[0m\xff\x80"}}, "",
         "-->> Colour: \\x1B[31mred\\x1B[0m\\xFF\\x80\n"},
        {"header value, right-to-left override and line separator", "hostile.rtl-value", nullptr,
         {{"Colour", "\xe2\x80\xae" "der\xe2\x80\xa8" "blue"}}, "", "-->> Colour: \\u{202E}der\\u{2028}blue\n"},
        {"reply subject", "hostile.reply", "reply.\x1b[5m\x1b", {}, "",
         "-->> reply: reply.\\x1B[5m\\x1B\n"},
        {"reply subject, right-to-left override and line separator", "hostile.rtl-reply",
         "reply.\xe2\x80\xae\xe2\x80\xa8", {}, "",
         "-->> reply: reply.\\u{202E}\\u{2028}\n"},
        {"payload", "hostile.payload", nullptr, {},
         std::string("one\ntwo\r\x1b[2J\0\t\\ \xff\xc3\xa9\xe2\x82\xac", 22),
         "-->> data: one\\ntwo\\r\\x1B[2J\\x00\\t\\\\ \\xFF\xc3\xa9\xe2\x82\xac\n"},
        {"payload, bidirectional controls, invisible characters and separators", "hostile.rtl-payload", nullptr, {},
         "file\xe2\x80\xae" "gpj.exe\xe2\x80\xa8" "line\xe2\x80\xa9\xe2\x81\xa6\xe2\x80\x8b\xef\xbb\xbf" "end",
         "-->> data: file\\u{202E}gpj.exe\\u{2028}line\\u{2029}\\u{2066}\\u{200B}\\u{FEFF}end\n"},
    };
    NatsBus bus;
    ChildProcess watch(WatchArgs({"--attrs", "hostile.>"}), bus.Env());
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n"));
    for (const auto& c : cases) {
        bus.Publish(c.subject, c.headers, c.payload, Sending::WithReply(c.reply != nullptr ? c.reply : ""));
        EXPECT_TRUE(watch.WaitForStdout(c.shown)) << c.field << "\n" << watch.Stdout();
    }
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    EXPECT_EQ(FirstTerminalControl(out), std::string::npos) << out.substr(FirstTerminalControl(out), 40);
    EXPECT_EQ(CountOf(out, "<hostile.>> EVENT: "), std::size(cases));
}

TEST(HostileBusText, AnEventWhoseHeadersCannotBeReadIsStillReported)
{
    NatsBus bus;
    ChildProcess watch(WatchArgs({"--attrs", "unreadable"}), bus.Env());
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n"));
    bus.Publish("unreadable", {{"Vesk-Event-Id", "e1"}, {"Empty", ""}}, "body");
    EXPECT_TRUE(watch.WaitForStdout("-->> data: body\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(CountOf(watch.Stdout(), "<unreadable> EVENT: channel='unreadable' event-id='"), 1u) << watch.Stdout();
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(HostileBusText, AListedChannelNameIsShownEscaped)
{
    NatsBus bus;
    bus.Subscribe("listed.\x1b[2J\x07");
    bus.Subscribe("listed.c1\xc2\x9b");
    bus.Subscribe("listed.\xe2\x82\xac");
    bus.Subscribe("listed.rtl\xe2\x80\xae\xe2\x80\xa8");
    // The daemon reports its subscriptions as JSON, which carries no malformed UTF-8: this
    // name reaches the list with U+FFFD in place of its bad bytes.
    bus.Subscribe("listed.bad\xff");
    const RunResult r = RunProgram(WatchArgs({"--list"}), bus.Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Found 5 channels in daemon\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.\\x1B[2J\\x07\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.c1\\xC2\\x9B\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.\xe2\x82\xac\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.rtl\\u{202E}\\u{2028}\n"), std::string::npos) << r.out;
    EXPECT_EQ(FirstTerminalControl(r.out), std::string::npos) << r.out;
}

// A failure message's view of what a watcher wrote: its bytes, in lines.
std::string ShownLines(const std::string& text)
{
    return ShownBytes(text, LineEnds::Kept);
}

// Whether an attribute (header, user property) of the bus can carry `text`; Redis has none.
bool CarriesAttribute(BusKind kind, const std::string& text)
{
    switch (kind) {
    case BusKind::Nats:
        return text.find_first_of("\r\n") == std::string::npos;  // a header is one line
    case BusKind::Redis:
        return false;
    case BusKind::Mqtt:
        return IsMqttString(text);
    }
    return false;
}

// The lines that an event of the bus shows between its attributes and its data, published at
// QoS 0 and not retained.
std::string LinesBeforeData(BusKind kind)
{
    return kind == BusKind::Mqtt ? "-->> qos: 0\n-->> retain: 0\n" : "";
}

// A set of buses, one bit each.
constexpr unsigned BusBit(BusKind kind)
{
    return 1u << static_cast<unsigned>(kind);
}
constexpr unsigned kNoBus = 0;
constexpr unsigned kNats = BusBit(BusKind::Nats);
constexpr unsigned kMqtt = BusBit(BusKind::Mqtt);

// Names given on the command line: how every line shows them, and the buses that refuse them
// as channel names. None holds a glob character, which would make it a pattern on Redis.
struct HostileName {
    const char* what;
    std::string name;
    std::string shown;
    unsigned refusedBy;
};

const HostileName kHostileNames[] = {
    {"plain, with a per-cent sign", "plain%s", "plain%s", kNoBus},
    {"accented", "caf\xc3\xa9", "caf\xc3\xa9", kNoBus},
    {"escape sequence that sets the window title", "x\x1b]0;owned\x07y", "x\\x1B]0;owned\\x07y", kNats | kMqtt},
    {"line end", "a\nb", "a\\nb", kNats | kMqtt},
    {"tab", "tab\there", "tab\\there", kNats | kMqtt},
    {"backslash", "back\\slash", "back\\\\slash", kNoBus},
    {"right-to-left override", "rtl\xe2\x80\xae" "b", "rtl\\u{202E}b", kNoBus},
    {"invalid UTF-8", "bad\xff", "bad\\xFF", kMqtt},
    {"C1 CSI", "c1\xc2\x9b" "2J", "c1\\xC2\\x9B2J", kMqtt},
    {"zero-width space", "zw\xe2\x80\x8b", "zw\\u{200B}", kNoBus},
    {"tag characters", "tag\xf3\xa0\x81\x81\xf3\xa0\x81\xbf", "tag\\u{E0041}\\u{E007F}", kNoBus},
    {"soft hyphen", "shy\xc2\xad", "shy\\u{00AD}", kNoBus},
    {"hangul filler", "filler\xe3\x85\xa4", "filler\\u{3164}", kNoBus},
    {"private use", "pua\xee\x80\x80", "pua\\u{E000}", kNoBus},
    {"noncharacter", "nonchar\xef\xb7\x90", "nonchar\\u{FDD0}", kMqtt},
};

class HostileTextOnEveryBus : public testing::TestWithParam<BusKind> {};

TEST_P(HostileTextOnEveryBus, ANameIsShownEscapedInItsSubscribingLineItsReportsItsErrorAndTheList)
{
    const BusKind kind = GetParam();
    std::unique_ptr<BusUnderTest> bus = StartBus(kind);
    std::vector<std::string> args{"--attrs"};
    for (const HostileName& c : kHostileNames) args.push_back(c.name);
    ChildProcess watch(WatchArgs(args), bus->Env());
    ASSERT_TRUE(watch.WaitForStdout("Subscriptions done, processing events\n")) << ShownLines(watch.Stdout());

    for (const HostileName& c : kHostileNames) {
        const bool refused = (c.refusedBy & BusBit(kind)) != 0;
        const std::string line = "Subscribing to channel '" + c.shown + "' ... " +
                                 (refused ? "FAILED\n" : "Registering sink... OK\n");
        EXPECT_TRUE(watch.WaitForStdout(line, 0)) << c.what << "\n" << ShownLines(watch.Stdout());
        if (refused) {
            EXPECT_TRUE(watch.WaitForStderr("'" + c.shown + "'"))
                << c.what << "\n" << ShownLines(watch.Stderr());
            continue;
        }
        EXPECT_TRUE(watch.WaitForStdout("<" + c.shown + "> PUBLISHER STATE: NOT CONNECTED\n")) << c.what;
        bus->Publish(c.name, {}, "on the name", Sending::Retained());
        EXPECT_TRUE(watch.WaitForStdout("<" + c.shown + "> EVENT: channel='" + c.shown + "' event-id='1'\n"))
            << c.what << "\n" << ShownLines(watch.Stdout());
    }

    // The daemon knows each name that was subscribed to (or, on MQTT, published retained).
    const RunResult listed = RunProgram(WatchArgs({"--list"}), bus->Env());
    EXPECT_EQ(listed.exitCode, 0) << ShownLines(listed.err);
    for (const HostileName& c : kHostileNames) {
        if ((c.refusedBy & BusBit(kind)) != 0) continue;
        // The NATS daemon reports its subscriptions in JSON, which has no room for malformed
        // UTF-8: that name is listed with U+FFFD in place of its bad byte.
        const std::string shown = kind == BusKind::Nats && c.name == "bad\xff" ? "bad\xef\xbf\xbd" : c.shown;
        EXPECT_NE(listed.out.find("> " + shown + "\n"), std::string::npos) << c.what << "\n" << ShownLines(listed.out);
    }
    EXPECT_EQ(FirstTerminalControl(listed.out), std::string::npos) << ShownLines(listed.out);

    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    const std::string err = watch.Stderr();
    EXPECT_EQ(FirstTerminalControl(out), std::string::npos) << ShownLines(out.substr(FirstTerminalControl(out), 60));
    EXPECT_EQ(FirstTerminalControl(err), std::string::npos) << ShownLines(err.substr(FirstTerminalControl(err), 60));
}

// Texts sent in every field of an event that the bus has: how each is shown.
struct HostileText {
    const char* what;
    std::string text;
    std::string shown;
};

const HostileText kHostileTexts[] = {
    {"plain, accented and a sign", "caf\xc3\xa9 50% \xe2\x82\xac", "caf\xc3\xa9 50% \xe2\x82\xac"},
    {"escape sequences", "\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
    {"line ends and a tab", "one\ntwo\r\tthree", "one\\ntwo\\r\\tthree"},
    {"backslash and the escape's own form", "\\u{202E}\\", "\\\\u{202E}\\\\"},
    {"invalid UTF-8", "\xff\xfe\xc3(", "\\xFF\\xFE\\xC3("},
    {"C1 CSI", "\xc2\x9b" "31m", "\\xC2\\x9B31m"},
    {"bidirectional controls", "file\xe2\x80\xae" "gpj.exe\xe2\x81\xa6", "file\\u{202E}gpj.exe\\u{2066}"},
    {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},
    {"tag characters", "ok\xf3\xa0\x81\x89\xf3\xa0\x81\x87\xf3\xa0\x80\xa0\xf3\xa0\x81\xbf",
     "ok\\u{E0049}\\u{E0047}\\u{E0020}\\u{E007F}"},
    {"invisible format characters", "\xd8\x9c\xe1\xa0\x8e\xe2\x81\xa1\xe2\x81\xa4\xef\xbf\xb9\xef\xbf\xbb\xc2\xad",
     "\\u{061C}\\u{180E}\\u{2061}\\u{2064}\\u{FFF9}\\u{FFFB}\\u{00AD}"},
    {"default-ignorable letters and marks", "a\xcd\x8f\xe1\x9e\xb4\xe3\x85\xa4", "a\\u{034F}\\u{17B4}\\u{3164}"},
    {"private use and noncharacters", "\xee\x80\x80\xef\xb7\x90\xf4\x8f\xbf\xbf", "\\u{E000}\\u{FDD0}\\u{10FFFF}"},
};

TEST_P(HostileTextOnEveryBus, TextFromTheBusIsShownEscapedInTheIdTheAttributesAndThePayload)
{
    const BusKind kind = GetParam();
    std::unique_ptr<BusUnderTest> bus = StartBus(kind);
    ChildProcess watch(WatchArgs({"--attrs", "texts"}), bus->Env());
    ASSERT_TRUE(watch.WaitForStdout("<texts> PUBLISHER STATE: NOT CONNECTED\n")) << ShownLines(watch.Stdout());

    int index = 0;
    for (const HostileText& c : kHostileTexts) {
        ++index;
        if (!CarriesAttribute(kind, c.text)) {
            bus->Publish("texts", {}, c.text);
            EXPECT_TRUE(watch.WaitForStdout("-->> data: " + c.shown + "\n")) << c.what << "\n" << ShownLines(watch.Stdout());
            continue;
        }
        bus->Publish("texts", {{"Vesk-Event-Id", c.text}, {"X-Text", c.text}}, c.text);
        EXPECT_TRUE(watch.WaitForStdout("<texts> EVENT: channel='texts' event-id='" + c.shown + "'\n" +
                                        "-->> Vesk-Event-Id: " + c.shown + "\n" + "-->> X-Text: " + c.shown + "\n" +
                                        LinesBeforeData(kind) + "-->> data: " + c.shown + "\n"))
            << c.what << "\n" << ShownLines(watch.Stdout());
        const std::string tag = "text " + std::to_string(index);
        bus->Publish("texts", {{"N-" + c.text, "v"}}, tag);
        EXPECT_TRUE(watch.WaitForStdout("-->> N-" + c.shown + ": v\n" + LinesBeforeData(kind) + "-->> data: " + tag + "\n"))
            << c.what << "\n" << ShownLines(watch.Stdout());
    }
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    const std::string out = watch.Stdout();
    EXPECT_EQ(FirstTerminalControl(out), std::string::npos) << ShownLines(out.substr(FirstTerminalControl(out), 60));
    EXPECT_EQ(watch.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Buses, HostileTextOnEveryBus, testing::Values(BusKind::Nats, BusKind::Redis, BusKind::Mqtt), BusName);

}  // namespace
