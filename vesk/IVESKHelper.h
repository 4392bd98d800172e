#pragma once

#include "system/Types.h"

struct IVESKConnector;

// The bus client component "veskcore:helper".
struct IVESKHelper {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // Gives the process's shared connector, connecting on first use. The connector stays
    // valid after the helper is released. Fails, with the last error set, when the first
    // connection attempt fails.
    virtual bool GetSharedConnector(IVESKConnector** out) = 0;

protected:
    ~IVESKHelper() = default;
};
