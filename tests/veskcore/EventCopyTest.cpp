#include <gtest/gtest.h>

#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "system/Output.h"
#include "veskcore/nats/NatsEvent.h"

using veskcore::Event;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A message made here rather than received: the event copies it and the message is destroyed
// at once, as the delivery callback does, so everything the event hands out later comes from
// its own copy.
Event* eventOf(const std::string& subject, const std::string& data, const Headers& headers = {},
               const std::string& reply = "", uint64_t sequence = 1)
{
    natsMsg* message = nullptr;
    EXPECT_EQ(natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(), data.data(),
                             static_cast<int>(data.size())),
              NATS_OK);
    for (const auto& [name, value] : headers) EXPECT_EQ(natsMsgHeader_Add(message, name.c_str(), value.c_str()), NATS_OK);
    Event* event = veskcore::MakeNatsEvent(message, sequence, 0);
    natsMsg_Destroy(message);
    EXPECT_NE(event, nullptr);
    return event;
}

std::string channelOf(Event* event)
{
    kovString text;
    EXPECT_TRUE(event->GetChannel(text));
    return std::string(text.c_str(), text.GetLength());
}

std::string idOf(Event* event)
{
    kovString text;
    EXPECT_TRUE(event->GetEventID(text));
    return std::string(text.c_str(), text.GetLength());
}

std::string dataOf(Event* event)
{
    kovString text;
    EXPECT_TRUE(event->GetData(text));
    return std::string(text.c_str(), text.GetLength());
}

std::string dumpOf(Event* event, const char* prefix = "> ")
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    EXPECT_TRUE(event->DumpAttributes(stream, prefix));
    fclose(stream);
    std::string dump(buffer, size);
    free(buffer);
    return dump;
}

// Destroying a message needs the library's collector thread, which nats_Open starts.
class EventCopy : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(nats_Open(-1), NATS_OK); }
    static void TearDownTestSuite() { nats_Close(); }
};

}  // namespace

TEST_F(EventCopy, KeepsEveryTextAfterTheMessageIsGone)
{
    Event* event = eventOf("orders.new", "the payload", {{"Vesk-Event-Id", "e-1"}, {"Colour", "red"}}, "reply.to.me");
    EXPECT_EQ(channelOf(event), "orders.new");
    EXPECT_EQ(idOf(event), "e-1");
    EXPECT_EQ(dataOf(event), "the payload");
    kovString colour;
    EXPECT_TRUE(event->GetAttribute("Colour", colour));
    EXPECT_STREQ(colour.c_str(), "red");
    const std::string dump = dumpOf(event);
    for (const char* line : {"> Vesk-Event-Id: e-1\n", "> Colour: red\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << " in\n" << dump;
    const std::string tail = "> reply: reply.to.me\n> data: the payload\n";
    ASSERT_GE(dump.size(), tail.size());
    EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail) << dump;
    EXPECT_EQ(event->Release(), 0u);
}

TEST_F(EventCopy, TakesItsIdFromVeskEventIdElseNatsMsgIdElseItsSequenceNumber)
{
    static const struct {
        Headers headers;
        uint64_t sequence;
        const char* id;
    } cases[] = {
        {{{"Nats-Msg-Id", "nats-1"}, {"Vesk-Event-Id", "vesk-1"}}, 5, "vesk-1"},
        {{{"Vesk-Event-Id", "first"}, {"Vesk-Event-Id", "second"}}, 5, "first"},
        {{{"Nats-Msg-Id", "nats-2"}, {"Other", "x"}}, 5, "nats-2"},
        {{{"Other", "x"}}, 7, "7"},
        {{}, 1, "1"},
        {{}, UINT64_MAX, "18446744073709551615"},
        {{{"vesk-event-id", "other case"}}, 9, "9"},
    };
    for (const auto& c : cases) {
        Event* event = eventOf("ids", "x", c.headers, "", c.sequence);
        EXPECT_EQ(idOf(event), c.id) << testing::PrintToString(c.headers);
        event->Release();
    }
}

TEST_F(EventCopy, KeepsTheValuesOfOneHeaderInTheirOrder)
{
    Event* event = eventOf("multi", "x", {{"Size", "S"}, {"Colour", "red"}, {"Size", "M"}, {"Colour", "blue"}, {"Size", "L"}});
    const std::string dump = dumpOf(event);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 6) << dump;
    EXPECT_LT(dump.find("> Size: S\n"), dump.find("> Size: M\n")) << dump;
    EXPECT_LT(dump.find("> Size: M\n"), dump.find("> Size: L\n")) << dump;
    EXPECT_LT(dump.find("> Colour: red\n"), dump.find("> Colour: blue\n")) << dump;
    kovString size;
    EXPECT_TRUE(event->GetAttribute("Size", size));
    EXPECT_STREQ(size.c_str(), "S");
    event->Release();
}

TEST_F(EventCopy, ListsItsHeadersSortedByNameEachWithItsValuesInTheOrderSent)
{
    // The same headers sent in two orders; the values of each name in the same order. Byte
    // order puts capitals before small letters, and a byte above 0x7F after both.
    static const Headers orders[] = {
        {{"Vesk-Event-Id", "e-1"}, {"Size", "S"}, {"colour", "small"}, {"Colour", "red"}, {"Z\xc3\xa9", "high"},
         {"Accept", "x"}, {"Size", "M"}, {"Colour", "blue"}, {"Zz", "low"}, {"Size", "L"}},
        {{"Zz", "low"}, {"Size", "S"}, {"Colour", "red"}, {"Size", "M"}, {"Accept", "x"}, {"colour", "small"},
         {"Colour", "blue"}, {"Z\xc3\xa9", "high"}, {"Size", "L"}, {"Vesk-Event-Id", "e-1"}},
    };
    for (const Headers& headers : orders) {
        Event* event = eventOf("sorted", "x", headers);
        EXPECT_EQ(dumpOf(event), "> Accept: x\n"
                                 "> Colour: red\n"
                                 "> Colour: blue\n"
                                 "> Size: S\n"
                                 "> Size: M\n"
                                 "> Size: L\n"
                                 "> Vesk-Event-Id: e-1\n"
                                 "> Zz: low\n"
                                 "> Z\xc3\xa9: high\n"
                                 "> colour: small\n"
                                 "> data: x\n")
            << testing::PrintToString(headers);
        EXPECT_EQ(idOf(event), "e-1");
        kovString value;
        EXPECT_TRUE(event->GetAttribute("Size", value));
        EXPECT_STREQ(value.c_str(), "S");
        EXPECT_TRUE(event->GetAttribute("colour", value));
        EXPECT_STREQ(value.c_str(), "small");
        event->Release();
    }
}

TEST_F(EventCopy, DumpsOnlyThePayloadOfAMessageWithoutHeadersOrReply)
{
    static const struct {
        const char* prefix;
        const char* dump;
    } cases[] = {
        {"> ", "> data: \n"},
        {"", "data: \n"},
        {nullptr, "data: \n"},
    };
    Event* event = eventOf("plain", "");
    for (const auto& c : cases) EXPECT_EQ(dumpOf(event, c.prefix), c.dump) << (c.prefix ? c.prefix : "null");
    EXPECT_EQ(dataOf(event), "");
    event->Release();
}

TEST_F(EventCopy, CopiesAPayloadWholeWhateverItsBytes)
{
    const std::string binary("a\0b\xff\x1b", 5);
    Event* small = eventOf("binary", binary);
    EXPECT_EQ(dataOf(small), "a\\x00b\\xFF\\x1B");
    small->Release();

    std::string large(1024 * 1024, 'p');
    large.back() = 'q';
    Event* big = eventOf("large", large, {{"Vesk-Event-Id", "big"}});
    EXPECT_EQ(dataOf(big), large);
    EXPECT_EQ(idOf(big), "big");
    big->Release();
}

// As a transport without headers makes it: the id given apart from the attributes, or none.
TEST_F(EventCopy, TakesTheIdThatItsTransportGivesApartFromItsAttributes)
{
    veskcore::EventContent content;
    content.channel = "sensors/hall";
    content.attributes = {{"QoS", "1"}, {"Retain", "false"}};
    content.data = "21.5";
    content.sequence = 9;
    for (const char* id : {"m-17", ""}) {
        content.id = id;
        Event* event = Event::Create(content, 0);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(idOf(event), *id != '\0' ? id : "9");
        EXPECT_EQ(channelOf(event), "sensors/hall");
        EXPECT_EQ(dumpOf(event), "> QoS: 1\n> Retain: false\n> data: 21.5\n");
        event->Release();
    }
}

TEST_F(EventCopy, EscapesItsTextsWhenItHandsThemOut)
{
    Event* event = eventOf("bytes.caf\xc3\xa9.\xff", "line\nnext", {{"Vesk-Event-Id", "evil\x1b[2J"}, {"Back", "a\\b"}}, "re\x7fply");
    EXPECT_EQ(channelOf(event), "bytes.caf\xc3\xa9.\\xFF");
    EXPECT_EQ(idOf(event), "evil\\x1B[2J");
    kovString back;
    EXPECT_TRUE(event->GetAttribute("Back", back));
    EXPECT_STREQ(back.c_str(), "a\\\\b");
    const std::string dump = dumpOf(event);
    EXPECT_NE(dump.find("> reply: re\\x7Fply\n> data: line\\nnext\n"), std::string::npos) << dump;
    event->Release();
}

TEST_F(EventCopy, HandsItselfOutAsEitherOfItsInterfacesWithAReference)
{
    Event* event = eventOf("query", "x");
    for (const char* name : {"IKOVInterface", "IVESKEvent"}) {
        void* part = nullptr;
        EXPECT_TRUE(event->QueryInterface(name, &part)) << name;
        EXPECT_EQ(part, static_cast<IVESKEvent*>(event)) << name;
    }
    EXPECT_EQ(event->Release(), 2u);
    EXPECT_EQ(event->Release(), 1u);
    EXPECT_EQ(event->Release(), 0u);
}

TEST_F(EventCopy, RefusesAnyOtherInterface)
{
    Event* event = eventOf("query", "x");
    for (const char* name : {"IVESKEventSink", "ivesKEvent", ""}) {
        void* part = event;
        EXPECT_FALSE(event->QueryInterface(name, &part)) << name;
        EXPECT_EQ(part, nullptr) << name;
        EXPECT_EQ(std::string(kovGetLastError()), std::string("interface '") + name + "' is not available");
    }
    EXPECT_EQ(event->Release(), 0u);
}

TEST_F(EventCopy, IsSharedAndReleasedByManyThreads)
{
    // Every thread reads the texts between its own AddRef and Release; the last release,
    // whichever thread makes it, frees the event (the sanitizers see a late reader or a leak).
    Event* event = eventOf("shared", "payload", {{"Vesk-Event-Id", "s-1"}});
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t) event->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([event] {
            for (int i = 0; i < 1000; ++i) {
                event->AddRef();
                EXPECT_EQ(idOf(event), "s-1");
                event->Release();
            }
            event->Release();
        });
    }
    EXPECT_EQ(channelOf(event), "shared");
    event->Release();  // the creator's, while the threads may still run
    for (std::thread& thread : threads) thread.join();
}

namespace {

std::string viewOf(const char* text, uint32 size)
{
    return std::string(text, size);
}

}  // namespace

TEST_F(EventCopy, HandsOutItsContentUnescapedInTheOrderOfTheDump)
{
    const std::string data("\x00\xFF\x1B[2J\nend", 10);
    Event* event = eventOf("orders.\xC3\xA9", data, {{"B-Name", "two\tvalues"}, {"A-Name", "x"}, {"B-Name", "\x7F"}},
                           "reply.to", 9);
    IVESKEventContent* content = nullptr;
    ASSERT_TRUE(event->QueryInterface("IVESKEventContent", reinterpret_cast<void**>(&content)));
    ASSERT_NE(content, nullptr);

    const char* text = nullptr;
    uint32 size = 0;
    content->GetRawChannel(text, size);
    EXPECT_EQ(viewOf(text, size), "orders.\xC3\xA9");
    content->GetRawEventID(text, size);
    EXPECT_EQ(viewOf(text, size), "9");
    content->GetRawReply(text, size);
    EXPECT_EQ(viewOf(text, size), "reply.to");
    content->GetRawData(text, size);
    EXPECT_EQ(viewOf(text, size), data);

    ASSERT_EQ(content->GetAttributeCount(), 3u);
    std::string attributes;
    for (uint32 i = 0; i < content->GetAttributeCount(); ++i) {
        const char* name = nullptr;
        const char* value = nullptr;
        uint32 nameSize = 0;
        uint32 valueSize = 0;
        ASSERT_TRUE(content->GetRawAttribute(i, name, nameSize, value, valueSize));
        attributes += viewOf(name, nameSize) + "=" + viewOf(value, valueSize) + ";";
    }
    EXPECT_EQ(attributes, "A-Name=x;B-Name=two\tvalues;B-Name=\x7F;");
    const char* name = nullptr;
    const char* value = nullptr;
    uint32 nameSize = 0;
    uint32 valueSize = 0;
    EXPECT_FALSE(content->GetRawAttribute(3, name, nameSize, value, valueSize));

    // The interface shares the event's one count.
    EXPECT_EQ(content->Release(), 1u);
    EXPECT_EQ(event->Release(), 0u);
}
