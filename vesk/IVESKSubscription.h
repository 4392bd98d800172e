#pragma once

#include "system/Types.h"

struct IVESKEventSink;

// One subscription to a channel (a subject, possibly a wildcard) on the daemon. Any thread
// may call it, also a sink from its callbacks (see IVESKEventSink). Its last Release ends
// the subscription and lets go of the sinks still registered; inside a sink's callback that
// happens once the callback has returned.
struct IVESKSubscription {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // Registers `sink`, holding a reference to it, and returns the registration's handle (0,
    // with the last error set, for no sink). From now on the sink hears this subscription's
    // events and states under `cookie`; it first hears the current publisher state once.
    virtual uint32 AddSink(uint32 cookie, IVESKEventSink* sink) = 0;

    // Revokes a registration. When it returns, no callback of it is running or will run, and
    // the sink's reference has been released. Fails, with the last error set, for an unknown
    // handle, and inside a callback of that same registration, where it would wait for itself.
    // Two sinks must not remove each other from their callbacks at the same time: each would
    // wait for the other.
    virtual bool RemoveSink(uint32 handle) = 0;

protected:
    ~IVESKSubscription() = default;
};
