#pragma once

#include <cstdio>

#include "system/String.h"
#include "system/Types.h"

// One event received on a subscription. Its count may be raised and lowered on any thread,
// so a sink may keep it beyond the callback with AddRef and give it back later elsewhere.
// Every text it hands out came from the bus and has its control characters and invalid
// UTF-8 escaped.
struct IVESKEvent {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // The event's id: its Vesk-Event-Id header, else its Nats-Msg-Id header, else its
    // sequence number on the subscription, from 1.
    virtual bool GetEventID(kovString& id) = 0;

    // The channel that the event was published on (a subscription may be a wildcard).
    virtual bool GetChannel(kovString& channel) = 0;

    // The value of the attribute `name`; false when the event has no such attribute.
    virtual bool GetAttribute(const char* name, kovString& value) = 0;

    // The payload.
    virtual bool GetData(kovString& data) = 0;

    // Writes one line per attribute, "<prefix><Name>: <value>", in the order received; then
    // "<prefix>reply: <subject>" when there is one; then "<prefix>data: <payload>".
    virtual bool DumpAttributes(FILE* stream, const char* prefix) = 0;

protected:
    ~IVESKEvent() = default;
};
