#pragma once

#include <cstdint>

#include "system/Types.h"

// An optional interface of a sink, implemented by the program: the bus client asks the sink for
// it ("IVESKLossSink") in AddSink, holds it as long as the sink, and tells it where events of
// the subscription are missing, in the order of the subscription's events. A sink without it
// hears nothing of losses; standard error does in any case.
struct IVESKLossSink {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // `count` events of the subscription never reached the sink, where this call stands among
    // its veskEvent calls: they came after the events told before it. On a delivery thread, as
    // veskEvent, or on the control sequence when no event is being told; never at the same
    // time as a veskEvent of the same registration. Told before the next event after the loss,
    // and at least once a second while losses go on.
    virtual void veskLoss(uint32 cookie, std::uint64_t count) = 0;

protected:
    ~IVESKLossSink() = default;
};
