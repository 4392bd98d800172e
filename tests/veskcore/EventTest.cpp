#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "BusClient.h"
#include "RecordingSink.h"
#include "SinkFixture.h"
#include "tests/support/NatsServer.h"

namespace {

// A subscription of the shared connector with a recording sink, and a plain client that
// publishes to it.
class EventTest : public SinkFixture {
protected:
    void subscribe(const char* channel)
    {
        SubscribeSink(channel, 7);
        ASSERT_NE(m_handle, 0u) << LastError();
    }

    // Publishes `message` and waits for the sink to have heard `events` events in all.
    SinkRecord publishAndReceive(natsMsg* message, size_t events = 1)
    {
        m_client.Publish(message);
        EXPECT_TRUE(m_sink.WaitForEvents(events));
        const std::vector<SinkRecord> received = m_sink.Events();
        return received.empty() ? SinkRecord(SinkRecord::Event, 0) : received.back();
    }

    NatsClient m_client{m_server.Url()};
};

// Keeps the last event it heard, with a reference of its own.
class KeepingSink : public RecordingSink {
public:
    ~KeepingSink()
    {
        if (kept != nullptr) kept->Release();
    }

    void veskEvent(uint32 cookie, IVESKEvent* event) override
    {
        event->AddRef();
        if (kept != nullptr) kept->Release();
        kept = event;
        RecordingSink::veskEvent(cookie, event);
    }

    IVESKEvent* kept = nullptr;
};

natsMsg* withHeaders(natsMsg* message, std::initializer_list<std::pair<const char*, const char*>> headers)
{
    for (const auto& [name, value] : headers) natsMsgHeader_Add(message, name, value);
    return message;
}

}  // namespace

TEST_F(EventTest, CarriesItsChannelAndCookie)
{
    subscribe("orders.*");
    const SinkRecord event = publishAndReceive(NewMessage("orders.new", "hello"));
    EXPECT_EQ(event.cookie, 7u);
    EXPECT_EQ(event.channel, "orders.new");
    EXPECT_EQ(event.data, "hello");
}

TEST_F(EventTest, TakesItsIdFromVeskEventIdElseNatsMsgIdElseItsSequenceNumber)
{
    subscribe("ids");
    static const struct {
        std::initializer_list<std::pair<const char*, const char*>> headers;
        const char* id;
    } cases[] = {
        {{{"Vesk-Event-Id", "vesk-1"}, {"Nats-Msg-Id", "nats-1"}}, "vesk-1"},
        {{{"Nats-Msg-Id", "nats-2"}}, "nats-2"},
        {{}, "3"},
        {{{"Other", "x"}}, "4"},
        {{{"Vesk-Event-Id", "evil\x1b[2J\x07"}}, "evil\\x1B[2J\\x07"},
    };
    size_t received = 0;
    for (const auto& c : cases) {
        const SinkRecord event = publishAndReceive(withHeaders(NewMessage("ids", "x"), c.headers), ++received);
        EXPECT_EQ(event.id, c.id);
    }
}

TEST_F(EventTest, NumbersEventsPerSubscriptionFromOne)
{
    subscribe("counted");
    for (int i = 0; i < 3; ++i) m_client.Publish("counted", "x");
    ASSERT_TRUE(m_sink.WaitForEvents(3));
    const std::vector<SinkRecord> events = m_sink.Events();
    EXPECT_EQ(events[0].id, "1");
    EXPECT_EQ(events[1].id, "2");
    EXPECT_EQ(events[2].id, "3");
}

TEST_F(EventTest, DumpsEveryHeaderThenTheReplyThenThePayload)
{
    subscribe("dumped");
    natsMsg* message = withHeaders(NewMessage("dumped", "the payload", "reply.to.me"),
                                   {{"Vesk-Event-Id", "e-1"}, {"Colour", "red"}, {"Size", "XL"}, {"Colour", "blue"}});
    const SinkRecord event = publishAndReceive(message);

    // The headers sorted by name, each with its values in the order sent.
    EXPECT_EQ(event.dump, "> Colour: red\n"
                          "> Colour: blue\n"
                          "> Size: XL\n"
                          "> Vesk-Event-Id: e-1\n"
                          "> reply: reply.to.me\n"
                          "> data: the payload\n");
}

TEST_F(EventTest, DumpsOnlyThePayloadOfAPlainMessage)
{
    subscribe("plain");
    EXPECT_EQ(publishAndReceive(NewMessage("plain", "")).dump, "> data: \n");
}

TEST_F(EventTest, EscapesControlCharactersAndInvalidUtf8InEveryBusText)
{
    subscribe("bytes.>");
    natsMsg* message = withHeaders(NewMessage("bytes.caf\xc3\xa9.\xff", "line\nnext\x1b[31m\\ \xfe", "reply\x7f"),
                                   {{"Na\x01me", "va\tlue\xc3"}});
    const SinkRecord event = publishAndReceive(message);
    EXPECT_EQ(event.channel, "bytes.caf\xc3\xa9.\\xFF");
    EXPECT_EQ(event.data, "line\\nnext\\x1B[31m\\\\ \\xFE");
    EXPECT_EQ(event.dump, "> Na\\x01me: va\\tlue\\xC3\n> reply: reply\\x7F\n> data: line\\nnext\\x1B[31m\\\\ \\xFE\n");
}

TEST_F(EventTest, GivesAnAttributeByName)
{
    KeepingSink keeping;
    ASSERT_TRUE(m_connector->Subscribe("attributes", 1, &m_subscription)) << LastError();
    m_handle = m_subscription->AddSink(8, &keeping);
    m_client.Publish(withHeaders(NewMessage("attributes", "x"), {{"Colour", "red\x07"}}));
    ASSERT_TRUE(keeping.WaitForEvents(1));
    m_subscription->RemoveSink(m_handle);
    m_subscription = nullptr;
    kovString value;
    EXPECT_TRUE(keeping.kept->GetAttribute("Colour", value));
    EXPECT_STREQ(value.c_str(), "red\\x07");
    EXPECT_FALSE(keeping.kept->GetAttribute("Size", value));
    EXPECT_EQ(LastError(), "the event has no attribute 'Size'");
}

TEST_F(EventTest, StillReportsAMessageWhoseHeadersTheLibraryCannotRead)
{
    // An empty header value makes libnats 3.4.1 refuse all headers of the message.
    subscribe("unreadable");
    const SinkRecord event = publishAndReceive(withHeaders(NewMessage("unreadable", "body", "back"), {{"Vesk-Event-Id", "e-9"}, {"Empty", ""}}));
    EXPECT_EQ(event.id, "1");
    EXPECT_EQ(event.dump, "> reply: back\n> data: body\n");
}

TEST_F(EventTest, AWildcardHidesThePresenceConventionsTraffic)
{
    subscribe(">");
    m_client.Publish("_VESK.PUBSTATE.orders", "up");
    m_client.Publish("_VESK.PROBE", "");
    m_client.Publish("orders", "event");
    ASSERT_TRUE(m_sink.WaitForEvents(1));
    // A subscription of its own to the convention sees it.
    RecordingSink convention;
    draSmartPointer<IVESKSubscription> subscription;
    ASSERT_TRUE(m_connector->Subscribe("_VESK.>", 1, &subscription)) << LastError();
    const uint32 handle = subscription->AddSink(9, &convention);
    m_client.Publish("_VESK.PUBSTATE.orders", "up");
    m_client.Publish("after", "event");
    ASSERT_TRUE(m_sink.WaitForEvents(2));
    ASSERT_TRUE(convention.WaitFor([](const auto& records) {
        for (const SinkRecord& record : records)
            if (record.kind == SinkRecord::Event && record.channel == "_VESK.PUBSTATE.orders") return true;
        return false;
    }));
    subscription->RemoveSink(handle);
    const std::vector<SinkRecord> events = m_sink.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].channel, "orders");
    EXPECT_EQ(events[1].channel, "after");
}

TEST_F(EventTest, OutlivesItsSubscriptionAndIsReleasedOnAnotherThread)
{
    KeepingSink keeping;
    ASSERT_TRUE(m_connector->Subscribe("kept", 1, &m_subscription)) << LastError();
    const uint32 handle = m_subscription->AddSink(1, &keeping);
    m_client.Publish("kept", "still here");
    ASSERT_TRUE(keeping.WaitForEvents(1));
    m_subscription->RemoveSink(handle);
    m_subscription = nullptr;
    m_connector = nullptr;  // the connection ends too
    ASSERT_NE(keeping.kept, nullptr);
    std::thread([&] {
        kovString data;
        EXPECT_TRUE(keeping.kept->GetData(data));
        EXPECT_STREQ(data.c_str(), "still here");
        keeping.kept->Release();
        keeping.kept = nullptr;
    }).join();
}

TEST_F(EventTest, PublishesWithAnEventId)
{
    subscribe("published");
    const std::string payload = "from the connector";
    ASSERT_TRUE(m_connector->Publish("published", "p-1", payload.data(), static_cast<uint32>(payload.size()))) << LastError();
    ASSERT_TRUE(m_sink.WaitForEvents(1));
    const SinkRecord event = m_sink.Events().back();
    EXPECT_EQ(event.id, "p-1");
    EXPECT_EQ(event.data, payload);
}

TEST_F(EventTest, RefusesToPublishToAnInvalidOrWildcardChannel)
{
    for (const char* channel : {"a b", "orders.*", ">", ""}) {
        EXPECT_FALSE(m_connector->Publish(channel, nullptr, "x", 1)) << channel;
        EXPECT_EQ(LastError().rfind("cannot publish: ", 0), 0u) << LastError();
    }
}
