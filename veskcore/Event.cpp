/*
 * Packs a received message into a single malloc block, counts the references to it and reads its
 * texts back out. Create charges the block to Budget::Events() before allocating it, and the
 * Release that brings the count to 0 gives the same charge back. Since only the id's offset and
 * the payload's size are stored, the readers find everything else by walking the NUL-terminated
 * texts from the front. The plain getters hand out escaped copies; the raw ones hand out pointers
 * into the block, good only while the caller holds a reference.
 */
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
#include "veskbase/Escape.h"

namespace veskcore {

namespace {

// What a queued event costs beyond its block: malloc's own bookkeeping and the program's
// queue entry that holds it (measured: 195 bytes of resident memory for a block of 66).
constexpr size_t kQueuedEventOverhead = 128;

char* copyText(char* to, std::string_view text)
{
    if (!text.empty()) memcpy(to, text.data(), text.size());  // an empty view may have no data at all
    to[text.size()] = '\0';
    return to + text.size() + 1;
}

}  // namespace

Event* Event::Create(const EventContent& content, uint64_t queued)
{
    size_t attributeBytes = 0;
    for (const auto& [name, value] : content.attributes) attributeBytes += name.size() + 1 + value.size() + 1;
    // An index outside the attributes counts as no index, and the id then comes from `id` or
    // `sequence`.
    const bool idIsAttribute = content.idAttribute >= 0 && static_cast<size_t>(content.idAttribute) < content.attributes.size();
    char digits[24];
    // A uint64_t has at most 20 digits, so 24 bytes suffice. to_chars writes no NUL, hence the
    // length taken from its end pointer; copyText adds the NUL later.
    const std::string_view ownId =
        idIsAttribute      ? std::string_view()
        : !content.id.empty() ? content.id
                              : std::string_view(digits, std::to_chars(digits, digits + sizeof digits, content.sequence).ptr - digits);

    // Must match byte for byte what is copied below. Channel "a.b", no reply, one attribute "k"
    // with value "v", id "7" and 5 bytes of data make 4 + 1 + 4 + 2 + 5 = 16; the payload gets no
    // NUL.
    const size_t textBytes = content.channel.size() + 1 + content.reply.size() + 1 + attributeBytes +
                             (idIsAttribute ? 0 : ownId.size() + 1) + content.data.size();
    const size_t charge = sizeof(Event) + textBytes + kQueuedEventOverhead;
    // With the whole charge within 32 bits, none of the casts to uint32 below can cut off an
    // offset or a size. Take stands last, so an event refused for its size has taken nothing from
    // the budget.
    if (charge > UINT32_MAX || content.attributes.size() > UINT32_MAX || !Budget::Events().Take(charge, queued))
        return nullptr;
    void* block = malloc(sizeof(Event) + textBytes);
    if (block == nullptr) {
        Budget::Events().Give(charge);
        return nullptr;
    }

    // The count starts at 1, which is the reference the caller receives.
    Event* event = new (block) Event;
    event->m_charge = static_cast<uint32>(charge);
    char* const texts = reinterpret_cast<char*>(event + 1);
    const auto offset = [texts](const char* at) { return static_cast<uint32>(at - texts); };
    char* at = copyText(texts, content.channel);
    at = copyText(at, content.reply);
    event->m_headerValueCount = static_cast<uint32>(content.attributes.size());
    for (size_t n = 0; n < content.attributes.size(); ++n) {
        at = copyText(at, content.attributes[n].first);
        // Noted before the value is copied, when `at` is where the value will begin. The id then
        // shares the attribute's bytes and is not stored a second time.
        if (idIsAttribute && n == static_cast<size_t>(content.idAttribute)) event->m_idAt = offset(at);
        at = copyText(at, content.attributes[n].second);
    }
    if (!idIsAttribute) {
        event->m_idAt = offset(at);
        at = copyText(at, ownId);
    }
    event->m_dataSize = static_cast<uint32>(content.data.size());
    if (!content.data.empty()) memcpy(at, content.data.data(), content.data.size());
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
    // Without the check of `released`, one release too many would see the 0 and free the block
    // again.
    if (released && count == 0) {
        // Read out first: the member is gone once the block is freed, and the budget gets its
        // bytes back only after the memory is really free.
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
    // A different base with an address of its own. The conversion has to happen here, because a
    // pointer passed through void** is not adjusted afterwards.
    if (name != nullptr && strcmp(name, "IVESKEventContent") == 0) {
        m_count.Increment();
        *out = static_cast<IVESKEventContent*>(this);
        return true;
    }
    *out = nullptr;
    kovSetLastError("interface '%s' is not available", name != nullptr ? name : "");
    return false;
}

template <class Step>
void Event::forEachHeader(Step step) const
{
    // The first name follows the reply's NUL. Lengths come from the NULs, so the walk counts on
    // names and values having none inside; the payload, which may, comes last and goes by its
    // size.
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
    // Two texts, a name and a value, are skipped for each header value.
    for (uint32 i = 0; i < 2 * m_headerValueCount; ++i) at += strlen(at) + 1;
    // True only when Create stored a separate id, given or made from the sequence. An id that is
    // an attribute's value lies further up, and the payload then starts right here.
    if (at == texts() + m_idAt) at += strlen(at) + 1;  // the sequence number, standing in for the id
    return std::string_view(at, m_dataSize);
}

const char* Event::header(const char* name) const
{
    const char* found = nullptr;
    forEachHeader([&](std::string_view headerName, std::string_view value) {
        // Compares exact bytes, so case matters.
        if (headerName != name) return false;
        found = value.data();
        return true;
    });
    return found;
}

bool Event::GetEventID(kovString& id)
{
    return SetEscaped(id, texts() + m_idAt);
}

bool Event::GetChannel(kovString& channel)
{
    return SetEscaped(channel, subject());
}

bool Event::GetAttribute(const char* name, kovString& value)
{
    const char* found = name != nullptr ? header(name) : nullptr;
    // An attribute with an empty value is found and succeeds; only a missing one is an error.
    if (found != nullptr) return SetEscaped(value, found);
    kovSetLastError("the event has no attribute '%s'", name != nullptr ? EscapeBusText(name).c_str() : "");
    return false;
}

bool Event::GetData(kovString& data)
{
    return SetEscaped(data, payload());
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
    // Everything is gathered first and written in one call, so there is a single result to check.
    // The stream is not flushed here.
    if (fwrite(text.data(), 1, text.size(), stream) == text.size()) return true;
    kovSetLastError("cannot write the event's attributes");
    return false;
}

namespace {

void setView(std::string_view view, const char*& text, uint32& size)
{
    text = view.data();
    size = static_cast<uint32>(view.size());
}

}  // namespace

void Event::GetRawChannel(const char*& text, uint32& size)
{
    setView(subject(), text, size);
}

void Event::GetRawEventID(const char*& text, uint32& size)
{
    setView(texts() + m_idAt, text, size);
}

void Event::GetRawReply(const char*& text, uint32& size)
{
    setView(reply(), text, size);
}

uint32 Event::GetAttributeCount()
{
    return m_headerValueCount;
}

// The index counts values, not names: a name with two values takes two indexes. Each call walks
// from the first header, and an index out of range leaves the outputs untouched.
bool Event::GetRawAttribute(uint32 index, const char*& name, uint32& nameSize, const char*& value, uint32& valueSize)
{
    if (index >= m_headerValueCount) return false;
    uint32 at = 0;
    forEachHeader([&](std::string_view headerName, std::string_view headerValue) {
        if (at++ != index) return false;
        setView(headerName, name, nameSize);
        setView(headerValue, value, valueSize);
        return true;
    });
    return true;
}

void Event::GetRawData(const char*& bytes, uint32& size)
{
    // No NUL follows these bytes, and there may be some among them: readers must go by `size`.
    setView(payload(), bytes, size);
}

}  // namespace veskcore
