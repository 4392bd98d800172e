// Text from the bus that could drive a terminal (escape sequences, other control bytes,
// invalid UTF-8, characters that reorder or hide text) reaches the user's screen only escaped,
// in every field that shows it.
// The messages are made with the NATS client directly: no VESK publisher would send them.

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <csignal>
#include <utility>

#include "tests/watch/WatchE2E.h"

namespace {

// Every byte below 0x20 except the line end, DEL, C1 controls, malformed UTF-8, and the
// bidirectional controls, invisible characters and line and paragraph separators are what a
// terminal may act on; the position of the first one in `text`, or npos.
size_t FirstTerminalControl(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F) return at;
            ++at;
            continue;
        }
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || at + length > text.size()) return at;
        for (size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return at;
        }
        if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return at;  // C1 control
        if (length == 3) {
            const char32_t code = (c & 0x0F) << 12 | (static_cast<unsigned char>(text[at + 1]) & 0x3F) << 6 |
                                  (static_cast<unsigned char>(text[at + 2]) & 0x3F);
            if ((code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) || code == 0x2060 ||
                (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF)
                return at;
        }
        at += length;
    }
    return std::string::npos;
}

// A plain NATS client of the test's own.
class RawClient {
public:
    explicit RawClient(const std::string& url)
    {
        EXPECT_EQ(natsConnection_ConnectTo(&m_connection, url.c_str()), NATS_OK) << nats_GetLastError(nullptr);
    }
    ~RawClient()
    {
        for (natsSubscription* subscription : m_subscriptions) natsSubscription_Destroy(subscription);
        natsConnection_Destroy(m_connection);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Publish(const std::string& subject, const char* reply, const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::string& payload)
    {
        natsMsg* message = nullptr;
        natsStatus status =
            natsMsg_Create(&message, subject.c_str(), reply, payload.data(), static_cast<int>(payload.size()));
        for (const auto& [name, value] : headers) {
            if (status == NATS_OK) status = natsMsgHeader_Add(message, name.c_str(), value.c_str());
        }
        if (status == NATS_OK) status = natsConnection_PublishMsg(m_connection, message);
        if (status == NATS_OK) status = natsConnection_FlushTimeout(m_connection, 5000);
        EXPECT_EQ(status, NATS_OK) << natsStatus_GetText(status);
        natsMsg_Destroy(message);
    }

    // Subscribes until the client is destroyed: the daemon then knows the subject.
    void Subscribe(const std::string& subject)
    {
        natsSubscription* subscription = nullptr;
        natsStatus status = natsConnection_SubscribeSync(&subscription, m_connection, subject.c_str());
        if (status == NATS_OK) status = natsConnection_FlushTimeout(m_connection, 5000);
        EXPECT_EQ(status, NATS_OK) << natsStatus_GetText(status);
        if (subscription != nullptr) m_subscriptions.push_back(subscription);
    }

private:
    natsConnection* m_connection = nullptr;
    std::vector<natsSubscription*> m_subscriptions;
};

TEST(HostileBusText, EveryFieldOfAnEventIsShownEscaped)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    static const struct {
        const char* field;
        std::string subject;
        const char* reply;
        Headers headers;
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
    NatsServer server;
    ChildProcess watch(WatchArgs({"--attrs", "hostile.>"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n"));
    RawClient client(server.Url());
    for (const auto& c : cases) {
        client.Publish(c.subject, c.reply, c.headers, c.payload);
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
    NatsServer server;
    ChildProcess watch(WatchArgs({"--attrs", "unreadable"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("Registering sink... OK\n"));
    RawClient client(server.Url());
    client.Publish("unreadable", nullptr, {{"Vesk-Event-Id", "e1"}, {"Empty", ""}}, "body");
    EXPECT_TRUE(watch.WaitForStdout("-->> data: body\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0);
    EXPECT_EQ(CountOf(watch.Stdout(), "<unreadable> EVENT: channel='unreadable' event-id='"), 1u) << watch.Stdout();
    EXPECT_EQ(watch.Stderr(), "");
}

TEST(HostileBusText, AListedChannelNameIsShownEscaped)
{
    NatsServer server;
    RawClient client(server.Url());
    client.Subscribe("listed.\x1b[2J\x07");
    client.Subscribe("listed.c1\xc2\x9b");
    client.Subscribe("listed.\xe2\x82\xac");
    client.Subscribe("listed.rtl\xe2\x80\xae\xe2\x80\xa8");
    // The daemon reports its subscriptions as JSON, which carries no malformed UTF-8: this
    // name reaches the list with U+FFFD in place of its bad bytes.
    client.Subscribe("listed.bad\xff");
    const RunResult r = RunProgram(WatchArgs({"--list"}), DaemonEnv(server));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Found 5 channels in daemon\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.\\x1B[2J\\x07\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.c1\\xC2\\x9B\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.\xe2\x82\xac\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> listed.rtl\\u{202E}\\u{2028}\n"), std::string::npos) << r.out;
    EXPECT_EQ(FirstTerminalControl(r.out), std::string::npos) << r.out;
}

}  // namespace
