#pragma once

#include "system/Types.h"

// What an event said, byte for byte as the bus delivered it: no escaping. Found with
// QueryInterface("IVESKEventContent", ...) on an IVESKEvent; an event that has none offers
// only its escaped texts. The texts are the event's: they stay valid for as long as the caller
// holds a reference to it, and any thread may read them. None of them is fit for a terminal
// as it stands.
struct IVESKEventContent {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // The channel that the event was published on.
    virtual void GetRawChannel(const char*& text, uint32& size) = 0;

    // The event's id, as IVESKEvent::GetEventID chooses it.
    virtual void GetRawEventID(const char*& text, uint32& size) = 0;

    // The subject that a reply goes to; size 0 when there is none.
    virtual void GetRawReply(const char*& text, uint32& size) = 0;

    // The number of attribute values: a name with two values counts twice.
    virtual uint32 GetAttributeCount() = 0;

    // The attribute value `index` (from 0, below GetAttributeCount), in the order that
    // IVESKEvent::DumpAttributes writes them; false when there is no such index.
    virtual bool GetRawAttribute(uint32 index, const char*& name, uint32& nameSize, const char*& value,
                                 uint32& valueSize) = 0;

    // The payload.
    virtual void GetRawData(const char*& bytes, uint32& size) = 0;

protected:
    ~IVESKEventContent() = default;
};
