#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nats/nats.h>

#include "system/Component.h"
#include "vesk/IVESKEvent.h"

namespace veskcore {

// One message received on a subscription, as an event. It owns the message and frees it at
// its last release, which may come on any thread. The library parses a message's headers on
// first use, writing into the message, so the constructor reads them once, before the event
// is shared; from then on every operation only reads, and any thread may call them at once.
class Event : public kovComponent, public IVESKEvent {
public:
    // Takes over `message`; `sequence` counts the subscription's events from 1.
    Event(natsMsg* message, uint64_t sequence);

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    bool GetEventID(kovString& id) override;
    bool GetChannel(kovString& channel) override;
    bool GetAttribute(const char* name, kovString& value) override;
    bool GetData(kovString& data) override;
    bool DumpAttributes(FILE* stream, const char* prefix) override;

private:
    ~Event() override;

    const char* header(const char* name) const;  // the first value of header `name`, or null

    natsMsg* m_message;
    uint64_t m_sequence;
    std::vector<std::pair<std::string, std::string>> m_headers;  // (name, value), one per value
};

}  // namespace veskcore
