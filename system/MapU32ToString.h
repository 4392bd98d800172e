#pragma once

#include "system/String.h"
#include "system/Types.h"

// A hash map from unsigned 32-bit keys to texts; for one thread at a time.
struct IKOVMapU32ToString {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // Stores a copy of `text` under `key`, replacing what was there; false when memory runs out.
    virtual bool SetAt(uint32 key, const char* text) = 0;

    // True with the key's text in `text`; false, leaving `text` unchanged, for an unknown key.
    virtual bool Lookup(uint32 key, kovString& text) const = 0;

protected:
    ~IKOVMapU32ToString() = default;
};

// Fills `out` with a new empty map; false, with the last error set, when memory runs out.
bool create_IKOVMapU32ToString(IKOVMapU32ToString** out);
