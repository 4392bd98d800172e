#pragma once

#include "system/Types.h"

struct IVESKEvent;

// Implemented by the program. The bus client calls it from AddSink until the matching
// RemoveSink returns, never on the thread that calls AddSink, and with no lock of the client
// held; `cookie` is the value the sink was registered with.
//
// The client calls in from its delivery threads with events, and from its control
// sequence with states, so an event and a state may be told at the same time. From any
// callback a sink may call Subscribe, AddSink, RemoveSink of another registration, and
// Release on any subscription; RemoveSink of its own registration fails there. What a sink
// does in a callback delays the other sinks on that thread: the program only posts.
struct IVESKEventSink {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // An event arrived; on a delivery thread, one at a time per subscription and in the order
    // received.
    // `event` is valid for the duration of the call; AddRef keeps it longer.
    virtual void veskEvent(uint32 cookie, IVESKEvent* event) = 0;

    // The subscription's connection to the daemon was lost (false) or restored (true); on the
    // control sequence. A sink added while the connection is lost hears false first.
    virtual void veskConnectionState(uint32 cookie, bool connected) = 0;

    // Whether any publisher of the subscription's channels is present; on the control
    // sequence, first once after AddSink, then at every change.
    virtual void veskPublisherState(uint32 cookie, bool connected) = 0;

protected:
    ~IVESKEventSink() = default;
};
