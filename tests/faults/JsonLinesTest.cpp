// vesk-watch --json, end to end on every bus and through jq: each report is one line of JSON
// that jq reads, and each payload comes back byte for byte, whatever a publisher put in it
// (binary, malformed UTF-8, controls that could break a line or drive a terminal). The
// messages are made with each bus's own client: no VESK publisher would send them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "tests/faults/BusUnderTest.h"
#include "tests/support/ShownBytes.h"
#include "tests/watch/WatchE2E.h"

namespace {

using namespace std::string_literals;

// A file of the test's own, removed with it.
class TempFile {
public:
    TempFile()
    {
        char name[] = "/tmp/vesk-json-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        m_path = name;
    }
    ~TempFile() { unlink(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }
    std::string Read() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_path;
};

std::string DecodeBase64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const size_t value = alphabet.find(c);
        EXPECT_NE(value, std::string::npos) << text;
        group = (group << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return out;
}

// A watcher of `channel` until `count` events, its JSON lines piped through jq; `raw` gets
// what vesk-watch itself wrote.
std::vector<std::string> WatchArgsThroughJq(const std::string& channel, size_t count, const TempFile& raw)
{
    return {"bash", "-c", "set -o pipefail; \"$0\" --json --count=\"$1\" \"$2\" | tee \"$3\" | jq -c .",
            VESK_WATCH_BINARY, std::to_string(count), channel, raw.Path()};
}

struct Received {
    std::string payload;
    bool base64 = false;
};

// The payloads of the event lines of `lines` (jq's output), in order, each line checked for
// the fields that every event line has.
std::vector<Received> EventsOf(const std::string& lines, const std::string& channel)
{
    static const std::regex rfc3339("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z");
    std::vector<Received> events;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json report = nlohmann::json::parse(line);
        EXPECT_TRUE(std::regex_match(report.at("received").get<std::string>(), rfc3339)) << line;
        EXPECT_EQ(report.at("channel_given"), channel) << line;
        if (report.at("type") != "event") {
            EXPECT_EQ(report.at("type"), "publisher_state") << line;
            continue;
        }
        EXPECT_EQ(report.at("channel"), channel) << line;
        EXPECT_EQ(report.at("id"), std::to_string(events.size() + 1)) << line;
        EXPECT_TRUE(report.at("headers").is_object()) << line;
        Received event;
        EXPECT_NE(report.contains("data"), report.contains("data_base64")) << line;
        event.base64 = report.contains("data_base64");
        event.payload = event.base64 ? DecodeBase64(report.at("data_base64").get<std::string>())
                                     : report.at("data").get<std::string>();
        events.push_back(std::move(event));
    }
    return events;
}

// What vesk-watch wrote is pure printable ASCII, one JSON object a line.
void ExpectPrintableAsciiLines(const std::string& raw)
{
    size_t lines = 0;
    for (size_t at = 0; at < raw.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(raw[at]);
        if (byte == '\n') {
            ++lines;
            continue;
        }
        ASSERT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << at << ": " << ShownBytes(raw.substr(at, 40));
    }
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '\n');
    EXPECT_GT(lines, 0u);
}

// Each with the form it must come in: text as "data", what is no UTF-8 as "data_base64".
const struct {
    std::string payload;
    bool base64;
} kHostilePayloads[] = {
    {"", false},
    {"plain text", false},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false},
    {"line\nbreak\r\nand \"quotes\" and \\ backslash", false},
    {"\x1b[2J\x1b]0;owned\x07\x1b[31mred\x7f", false},
    {"nul\0inside\0"s, false},
    {"\xc2\x9b" "31m C1 CSI, bidi \xe2\x80\xae, separators \xe2\x80\xa8\xe2\x80\xa9, BOM \xef\xbb\xbf", false},
    {"\xff\xfe invalid UTF-8", true},
    {"overlong \xc0\xaf", true},
    {"surrogate \xed\xa0\x80", true},
    {"cut short \xe2\x82", true},
    {"\x80", true},
    {"\x00\x01\x02\x03\xfe\xff binary"s, true},
};

class JsonLinesOnEveryBus : public testing::TestWithParam<BusKind> {};

TEST_P(JsonLinesOnEveryBus, JqReadsEveryLineAndEachPayloadComesBackByteForByte)
{
    std::unique_ptr<BusUnderTest> bus = StartBus(GetParam());
    std::vector<std::string> payloads;
    for (const auto& c : kHostilePayloads) payloads.push_back(c.payload);
    std::string every(256, '\0');
    for (int i = 0; i < 256; ++i) every[i] = static_cast<char>(i);
    payloads.push_back(every);

    TempFile raw;
    ChildProcess watch(WatchArgsThroughJq("json.hostile", payloads.size(), raw), bus->Env());
    ASSERT_TRUE(watch.WaitForStderr("Subscriptions done, processing events\n")) << watch.Stderr();
    for (const std::string& payload : payloads) bus->Publish("json.hostile", {}, payload);
    ASSERT_EQ(watch.Wait(60), 0) << watch.Stderr();

    const std::vector<Received> events = EventsOf(watch.Stdout(), "json.hostile");
    ASSERT_EQ(events.size(), payloads.size()) << watch.Stdout();
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(ShownBytes(events[i].payload), ShownBytes(payloads[i])) << "payload " << i;
        const bool base64 = i < std::size(kHostilePayloads) ? kHostilePayloads[i].base64 : true;
        EXPECT_EQ(events[i].base64, base64) << "payload " << i;
    }
    ExpectPrintableAsciiLines(raw.Read());
    EXPECT_EQ(watch.Stderr().find("EVENT"), std::string::npos) << watch.Stderr();
}

INSTANTIATE_TEST_SUITE_P(, JsonLinesOnEveryBus, testing::Values(BusKind::Nats, BusKind::Redis, BusKind::Mqtt), BusName);

// A random payload: arbitrary bytes, well-formed UTF-8 with controls in it, or ASCII with
// controls; from 0 to 64 bytes.
std::string RandomPayload(std::mt19937& random)
{
    std::uniform_int_distribution<int> length(0, 64);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string payload;
    const int n = length(random);
    switch (random() % 3) {
    case 0:
        for (int i = 0; i < n; ++i) payload += static_cast<char>(byte(random));
        break;
    case 1:
        for (int i = 0; i < n; ++i) {
            static const char* const pieces[] = {"a", "\n", "\x1b", "\0", "\xc3\xa9", "\xe2\x80\xae", "\xf0\x9f\x98\x80",
                                                 "\xc2\x9b", "\"", "\\", "\x7f", "\t"};
            const char* piece = pieces[random() % std::size(pieces)];
            payload += *piece == '\0' ? std::string(1, '\0') : std::string(piece);
        }
        break;
    default:
        for (int i = 0; i < n; ++i) payload += static_cast<char>(byte(random) & 0x7F);
    }
    return payload;
}

TEST(JsonLines, AHundredThousandRandomPayloadsComeBackThroughJqByteForByte)
{
    const size_t count = 100000;
    NatsBus bus;
    TempFile raw;
    ChildProcess watch(WatchArgsThroughJq("json.many", count, raw), bus.Env());
    ASSERT_TRUE(watch.WaitForStderr("Subscriptions done, processing events\n")) << watch.Stderr();

    std::mt19937 random(25);
    std::vector<std::string> payloads;
    payloads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        payloads.push_back(RandomPayload(random));
        if (i + 1 < count) {
            bus.Send("json.many", {}, payloads.back());
        } else {
            bus.Publish("json.many", {}, payloads.back());
        }
    }
    ASSERT_EQ(watch.Wait(240), 0) << watch.Stderr();

    const std::vector<Received> events = EventsOf(watch.Stdout(), "json.many");
    ASSERT_EQ(events.size(), count);
    size_t mismatched = 0;
    size_t base64 = 0;
    for (size_t i = 0; i < count; ++i) {
        if (events[i].payload != payloads[i] && mismatched++ < 5)
            ADD_FAILURE() << "payload " << i << ": " << ShownBytes(events[i].payload) << " for " << ShownBytes(payloads[i]);
        base64 += events[i].base64;
    }
    EXPECT_EQ(mismatched, 0u);
    // Both forms were exercised.
    EXPECT_GT(base64, 0u);
    EXPECT_LT(base64, count);
    ExpectPrintableAsciiLines(raw.Read());
}

}  // namespace
