#include "veskcore/Event.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "system/Assert.h"
#include "system/Output.h"
#include "veskcore/Budget.h"
#include "veskcore/Escape.h"

namespace veskcore {

namespace {

constexpr const char* kMessageIdHeader = "Nats-Msg-Id";

// What a queued event costs beyond its block: malloc's own bookkeeping and the program's
// queue entry that holds it (measured: 195 bytes of resident memory for a block of 66).
constexpr size_t kQueuedEventOverhead = 128;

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

// Text in which escaping changes nothing (printable ASCII without the backslash, as most bus
// text is) is handed out as it is, without an escaped copy.
bool isPlain(std::string_view text)
{
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') return false;
    }
    return true;
}

bool handOut(kovString& out, std::string_view text)
{
    if (!isPlain(text)) return SetEscaped(out, text);
    if (out.Set(text.data(), static_cast<int32>(text.size()))) return true;
    kovSetLastError("out of memory for a text of %zu bytes", text.size());
    return false;
}

char* copyText(char* to, std::string_view text)
{
    memcpy(to, text.data(), text.size());
    to[text.size()] = '\0';
    return to + text.size() + 1;
}

}  // namespace

Event* Event::Create(natsMsg* message, uint64_t sequence, uint64_t queued)
{
    const MessageHeaders headers(message);
    if (!headers.Complete()) return nullptr;
    const std::string_view subject = natsMsg_GetSubject(message);
    const char* replyText = natsMsg_GetReply(message);
    const std::string_view reply = replyText != nullptr ? replyText : "";
    const std::string_view data = payloadOf(message);

    size_t headerBytes = 0;
    uint32 headerValueCount = 0;
    bool idInHeader = false;
    headers.ForEach([&](std::string_view name, std::string_view value) {
        headerBytes += name.size() + 1 + value.size() + 1;
        ++headerValueCount;
        idInHeader = idInHeader || name == kEventIdHeader || name == kMessageIdHeader;
    });
    char digits[24];
    const std::string_view sequenceText(digits, std::to_chars(digits, digits + sizeof digits, sequence).ptr - digits);

    const size_t textBytes = subject.size() + 1 + reply.size() + 1 + headerBytes +
                             (idInHeader ? 0 : sequenceText.size() + 1) + data.size();
    const size_t charge = sizeof(Event) + textBytes + kQueuedEventOverhead;
    if (charge > UINT32_MAX || !Budget::Events().Take(charge, queued)) return nullptr;
    void* block = malloc(sizeof(Event) + textBytes);
    if (block == nullptr) {
        Budget::Events().Give(charge);
        return nullptr;
    }

    Event* event = new (block) Event;
    event->m_charge = static_cast<uint32>(charge);
    char* const texts = reinterpret_cast<char*>(event + 1);
    const auto offset = [texts](const char* at) { return static_cast<uint32>(at - texts); };
    char* at = copyText(texts, subject);
    at = copyText(at, reply);
    event->m_headerValueCount = headerValueCount;
    const char* eventId = nullptr;
    const char* messageId = nullptr;
    headers.ForEach([&](std::string_view name, std::string_view value) {
        at = copyText(at, name);
        if (eventId == nullptr && name == kEventIdHeader) eventId = at;
        if (messageId == nullptr && name == kMessageIdHeader) messageId = at;
        at = copyText(at, value);
    });
    if (eventId != nullptr) event->m_idAt = offset(eventId);
    else if (messageId != nullptr) event->m_idAt = offset(messageId);
    else {
        event->m_idAt = offset(at);
        at = copyText(at, sequenceText);
    }
    event->m_dataSize = static_cast<uint32>(data.size());
    if (!data.empty()) memcpy(at, data.data(), data.size());
    return event;
}

uint32 Event::AddRef()
{
    return m_count.Increment();
}

uint32 Event::Release()
{
    uint32 count = 0;
    const bool released = m_count.TryDecrement(count);
    KOV_ASSERT(released && "one Release too many: the count is 0 already", "veskcore/Event");
    if (released && count == 0) {
        const uint32 charge = m_charge;
        this->~Event();
        free(this);
        Budget::Events().Give(charge);
    }
    return count;
}

bool Event::QueryInterface(const char* name, void** out)
{
    if (name != nullptr && (strcmp(name, "IKOVInterface") == 0 || strcmp(name, "IVESKEvent") == 0)) {
        m_count.Increment();
        *out = static_cast<IVESKEvent*>(this);
        return true;
    }
    *out = nullptr;
    kovSetLastError("interface '%s' is not available", name != nullptr ? name : "");
    return false;
}

template <class Step>
void Event::forEachHeader(Step step) const
{
    const char* at = reply().data() + reply().size() + 1;
    for (uint32 i = 0; i < m_headerValueCount; ++i) {
        const std::string_view name = at;
        const std::string_view value = at + name.size() + 1;
        if (step(name, value)) return;
        at = value.data() + value.size() + 1;
    }
}

std::string_view Event::payload() const
{
    const char* at = reply().data() + reply().size() + 1;
    for (uint32 i = 0; i < 2 * m_headerValueCount; ++i) at += strlen(at) + 1;
    if (at == texts() + m_idAt) at += strlen(at) + 1;  // the sequence number, standing in for the id
    return std::string_view(at, m_dataSize);
}

const char* Event::header(const char* name) const
{
    const char* found = nullptr;
    forEachHeader([&](std::string_view headerName, std::string_view value) {
        if (headerName != name) return false;
        found = value.data();
        return true;
    });
    return found;
}

bool Event::GetEventID(kovString& id)
{
    return handOut(id, texts() + m_idAt);
}

bool Event::GetChannel(kovString& channel)
{
    return handOut(channel, subject());
}

bool Event::GetAttribute(const char* name, kovString& value)
{
    const char* found = name != nullptr ? header(name) : nullptr;
    if (found != nullptr) return handOut(value, found);
    kovSetLastError("the event has no attribute '%s'", name != nullptr ? EscapeBusText(name).c_str() : "");
    return false;
}

bool Event::GetData(kovString& data)
{
    return handOut(data, payload());
}

bool Event::DumpAttributes(FILE* stream, const char* prefix)
{
    if (prefix == nullptr) prefix = "";
    std::string text;
    forEachHeader([&](std::string_view name, std::string_view value) {
        text += prefix;
        text += EscapeBusText(name);
        text += ": ";
        text += EscapeBusText(value);
        text += '\n';
        return false;
    });
    if (!reply().empty()) {
        text += prefix;
        text += "reply: ";
        text += EscapeBusText(reply());
        text += '\n';
    }
    text += prefix;
    text += "data: ";
    text += EscapeBusText(payload());
    text += '\n';
    if (fwrite(text.data(), 1, text.size(), stream) == text.size()) return true;
    kovSetLastError("cannot write the event's attributes");
    return false;
}

}  // namespace veskcore
