#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "system/Atomic.h"
#include "veskbase/Convention.h"
#include "vesk/IVESKEvent.h"
#include "vesk/IVESKEventContent.h"

namespace veskcore {

// What a message received on a subscription says, as its transport reads it.
struct EventContent {
    std::string_view channel;
    std::string_view reply;  // "" when none
    // Names and values, the names sorted in byte order, each name's values in the order received.
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    int idAttribute = -1;  // the attribute whose value is the event's id; -1: `id`
    std::string_view id;   // the id when no attribute gives it; "": `sequence` in digits
    uint64_t sequence = 0; // the subscription's events counted from 1
    std::string_view data;
};

// One message received on a subscription, as an event. It keeps a copy of what the message
// said in one block of memory, so that the message goes back to the library at once, on the
// thread that received it, and a queued event costs little more than its texts. Nothing in it
// changes after Create: any thread may read it at any time, and its last release, on
// whichever thread, frees the block.
//
// The block is this object followed by its texts, each ending in a NUL: the channel, the reply
// subject ("" when none), a name and a value for each attribute value, and the id when no
// attribute gives it; then the payload's bytes.
class Event final : public IVESKEvent, public IVESKEventContent {
public:
    // A new event with a copy of `content`, holding the creator's reference. Null when it does
    // not fit into the backlog's budget beside the `queued` bytes of the library's queue (see
    // Budget::Take), or memory runs out.
    static Event* Create(const EventContent& content, uint64_t queued);

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Raises the count.
    uint32 AddRef() override;
    // Lowers the count; the last release frees the block. A release at count 0 is reported
    // and leaves the count at 0.
    uint32 Release() override;
    // Hands out this event, with a reference, as "IKOVInterface", "IVESKEvent" or
    // "IVESKEventContent".
    bool QueryInterface(const char* name, void** out) override;

    bool GetEventID(kovString& id) override;
    bool GetChannel(kovString& channel) override;
    bool GetAttribute(const char* name, kovString& value) override;
    bool GetData(kovString& data) override;
    bool DumpAttributes(FILE* stream, const char* prefix) override;

    void GetRawChannel(const char*& text, uint32& size) override;
    void GetRawEventID(const char*& text, uint32& size) override;
    void GetRawReply(const char*& text, uint32& size) override;
    uint32 GetAttributeCount() override;
    bool GetRawAttribute(uint32 index, const char*& name, uint32& nameSize, const char*& value,
                         uint32& valueSize) override;
    void GetRawData(const char*& bytes, uint32& size) override;

    // The bus client's own reading, unescaped: the channel, and the first value of attribute
    // `name` ("" when it has none).
    std::string_view RawChannel() const { return subject(); }
    std::string_view RawAttribute(const char* name) const
    {
        const char* found = header(name);
        return found != nullptr ? std::string_view(found) : std::string_view();
    }

private:
    Event() = default;
    ~Event() = default;

    // Each text is found by walking the ones before it, which keeps the object itself small:
    // a queued event costs this object, its texts and malloc's rounding.
    const char* texts() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view subject() const { return texts(); }
    std::string_view reply() const { return subject().data() + subject().size() + 1; }
    std::string_view payload() const;

    // Calls `step(name, value)` for each header value, in order, until it returns true.
    template <class Step>
    void forEachHeader(Step step) const;

    const char* header(const char* name) const;  // the first value of header `name`, or null

    kovAtomic m_count{1};
    uint32 m_headerValueCount = 0;
    uint32 m_idAt = 0;  // offset into texts()
    uint32 m_dataSize = 0;
    uint32 m_charge = 0;  // what it takes of the backlog's budget
};

}  // namespace veskcore
