#pragma once

#include "system/Types.h"

// The three operations that head every interface, in this order. An interface pointer
// handed out through an out-parameter carries one reference, which the receiver owns.
struct IKOVInterface {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

protected:
    ~IKOVInterface() = default;
};
