#include "veskcore/Event.h"

#include <cstdlib>
#include <string>

#include "system/Output.h"
#include "veskcore/Escape.h"

namespace veskcore {

namespace {

std::string_view payload(natsMsg* message)
{
    const char* data = natsMsg_GetData(message);
    return data == nullptr ? std::string_view() : std::string_view(data, natsMsg_GetDataLength(message));
}

// Every header value of `message`, in the order the library keeps them (libnats 3.4.1 keeps
// headers in a hash table, so this is not the order in which they were sent). A message
// without headers has none; so has one with a header of empty value, which makes libnats
// 3.4.1 refuse all of that message's headers (NATS_PROTOCOL_ERROR).
std::vector<std::pair<std::string, std::string>> readHeaders(natsMsg* message)
{
    std::vector<std::pair<std::string, std::string>> headers;
    const char** keys = nullptr;
    int keyCount = 0;
    if (natsMsgHeader_Keys(message, &keys, &keyCount) != NATS_OK) return headers;
    for (int k = 0; k < keyCount; ++k) {
        const char** values = nullptr;
        int valueCount = 0;
        if (natsMsgHeader_Values(message, keys[k], &values, &valueCount) != NATS_OK) continue;
        for (int v = 0; v < valueCount; ++v) headers.emplace_back(keys[k], values[v]);
        free(values);  // the arrays are ours, the texts stay the message's
    }
    free(keys);
    return headers;
}

}  // namespace

Event::Event(natsMsg* message, uint64_t sequence)
    : m_message(message), m_sequence(sequence), m_headers(readHeaders(message))
{
    x_SetInterface("IKOVInterface", static_cast<IVESKEvent*>(this), nullptr);
    x_SetInterface("IVESKEvent", static_cast<IVESKEvent*>(this), nullptr);
}

Event::~Event()
{
    natsMsg_Destroy(m_message);
}

const char* Event::header(const char* name) const
{
    for (const auto& [headerName, value] : m_headers)
        if (headerName == name) return value.c_str();
    return nullptr;
}

bool Event::GetEventID(kovString& id)
{
    const char* value = header("Vesk-Event-Id");
    if (value == nullptr) value = header("Nats-Msg-Id");
    if (value != nullptr) return SetEscaped(id, value);
    return SetEscaped(id, std::to_string(m_sequence));
}

bool Event::GetChannel(kovString& channel)
{
    return SetEscaped(channel, natsMsg_GetSubject(m_message));
}

bool Event::GetAttribute(const char* name, kovString& value)
{
    const char* found = name != nullptr ? header(name) : nullptr;
    if (found != nullptr) return SetEscaped(value, found);
    kovSetLastError("the event has no attribute '%s'", name != nullptr ? EscapeBusText(name).c_str() : "");
    return false;
}

bool Event::GetData(kovString& data)
{
    return SetEscaped(data, payload(m_message));
}

bool Event::DumpAttributes(FILE* stream, const char* prefix)
{
    if (prefix == nullptr) prefix = "";
    std::string text;
    for (const auto& [name, value] : m_headers) {
        text += prefix;
        text += EscapeBusText(name);
        text += ": ";
        text += EscapeBusText(value);
        text += '\n';
    }
    const char* reply = natsMsg_GetReply(m_message);
    if (reply != nullptr && reply[0] != '\0') {
        text += prefix;
        text += "reply: ";
        text += EscapeBusText(reply);
        text += '\n';
    }
    text += prefix;
    text += "data: ";
    text += EscapeBusText(payload(m_message));
    text += '\n';
    if (fwrite(text.data(), 1, text.size(), stream) == text.size()) return true;
    kovSetLastError("cannot write the event's attributes");
    return false;
}

}  // namespace veskcore
