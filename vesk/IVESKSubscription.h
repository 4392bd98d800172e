#pragma once

#include "system/Types.h"

struct IVESKEventSink;

// One subscription to a channel (a subject, possibly a wildcard) on the daemon.
struct IVESKSubscription {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // Registers `sink`, holding a reference to it, and returns the registration's handle. From
    // now on the sink hears this subscription's events and states under `cookie`; it first
    // hears the current publisher state once.
    virtual uint32 AddSink(uint32 cookie, IVESKEventSink* sink) = 0;

    // Revokes a registration. When it returns, no callback of it is running or will run, and
    // the sink's reference has been released. Must not be called from the sink's own callback.
    virtual bool RemoveSink(uint32 handle) = 0;

protected:
    ~IVESKSubscription() = default;
};
