#pragma once

#include "system/Types.h"

struct IVESKEvent;

// Implemented by the program. The bus client calls it on threads of its own, possibly
// several at once, from AddSink until the matching RemoveSink returns; `cookie` is the
// value the sink was registered with.
struct IVESKEventSink {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // An event arrived. `event` is valid for the duration of the call.
    virtual void veskEvent(uint32 cookie, IVESKEvent* event) = 0;

    // The subscription's connection to the daemon was lost (false) or restored (true).
    virtual void veskConnectionState(uint32 cookie, bool connected) = 0;

    // Whether any publisher of the subscription's channels is present.
    virtual void veskPublisherState(uint32 cookie, bool connected) = 0;

protected:
    ~IVESKEventSink() = default;
};
