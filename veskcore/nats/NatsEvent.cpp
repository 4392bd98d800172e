#include "veskcore/nats/NatsEvent.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "veskbase/Convention.h"

namespace veskcore {

namespace {

constexpr const char* kMessageIdHeader = "Nats-Msg-Id";

std::string_view payloadOf(natsMsg* message)
{
    const char* data = natsMsg_GetData(message);
    return data == nullptr ? std::string_view() : std::string_view(data, natsMsg_GetDataLength(message));
}

// The headers of a message, sorted by name in byte order, each with its values in the order
// received. libnats 3.4.1 hands the names out in the order of its hash table, which is neither
// the order in which they were sent nor the same from one run to the next; its array of them is
// sorted in place. A message without headers has none; so has one with a header of empty value,
// which makes libnats 3.4.1 refuse all of that message's headers (NATS_PROTOCOL_ERROR). Each
// value list is asked for once, as the library allocates one for every call.
class MessageHeaders {
public:
    explicit MessageHeaders(natsMsg* message)
    {
        if (natsMsgHeader_Keys(message, &m_names, &m_nameCount) != NATS_OK) {
            m_names = nullptr;
            m_nameCount = 0;
            return;
        }
        // The names are distinct; strcmp compares their bytes as unsigned char.
        std::sort(m_names, m_names + m_nameCount, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
        m_values = new (std::nothrow) Values[m_nameCount];
        if (m_values == nullptr) return;
        for (int n = 0; n < m_nameCount; ++n) {
            if (natsMsgHeader_Values(message, m_names[n], &m_values[n].texts, &m_values[n].count) != NATS_OK)
                m_values[n] = Values{};
        }
    }
    ~MessageHeaders()  // the arrays are ours, the texts stay the message's
    {
        for (int n = 0; m_values != nullptr && n < m_nameCount; ++n) free(m_values[n].texts);
        delete[] m_values;
        free(m_names);
    }
    MessageHeaders(const MessageHeaders&) = delete;
    MessageHeaders& operator=(const MessageHeaders&) = delete;

    // False when memory ran out before the values were read.
    bool Complete() const { return m_nameCount == 0 || m_values != nullptr; }

    // Calls `step(name, value)` for each header value.
    template <class Step>
    void ForEach(Step step) const
    {
        for (int n = 0; m_values != nullptr && n < m_nameCount; ++n)
            for (int v = 0; v < m_values[n].count; ++v) step(m_names[n], m_values[n].texts[v]);
    }

private:
    struct Values {
        const char** texts = nullptr;
        int count = 0;
    };

    const char** m_names = nullptr;
    int m_nameCount = 0;
    Values* m_values = nullptr;  // one per name
};

}  // namespace

Event* MakeNatsEvent(natsMsg* message, uint64_t sequence, uint64_t queued)
{
    const MessageHeaders headers(message);
    if (!headers.Complete()) return nullptr;
    EventContent content;
    content.channel = natsMsg_GetSubject(message);
    const char* reply = natsMsg_GetReply(message);
    content.reply = reply != nullptr ? reply : "";
    content.data = payloadOf(message);
    content.sequence = sequence;
    int messageId = -1;
    headers.ForEach([&](std::string_view name, std::string_view value) {
        const int at = static_cast<int>(content.attributes.size());
        if (content.idAttribute < 0 && name == kEventIdHeader) content.idAttribute = at;
        if (messageId < 0 && name == kMessageIdHeader) messageId = at;
        content.attributes.emplace_back(name, value);
    });
    if (content.idAttribute < 0) content.idAttribute = messageId;
    return Event::Create(content, queued);
}

bool ReadAnnouncement(natsMsg* message, Announcement& announcement)
{
    const std::string_view subject = natsMsg_GetSubject(message);
    const char* publisher = nullptr;
    if (subject.size() <= kPublisherStatePrefix.size() || !subject.starts_with(kPublisherStatePrefix) ||
        natsMsgHeader_Get(message, kPublisherHeader, &publisher) != NATS_OK)
        return false;
    announcement.channel = subject.substr(kPublisherStatePrefix.size());
    announcement.publisher = publisher;
    announcement.state = payloadOf(message);
    return true;
}

}  // namespace veskcore
