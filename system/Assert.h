#pragma once

#include "system/Types.h"

// Reports a broken expectation on standard error and returns: the caller carries on.
void kovAssertFailed(const char* expression, const char* function, const char* file, uint32 line);

// Checks `expression` and reports it, with the enclosing signature, under the file text `file`.
#define KOV_ASSERT(expression, file)                                                   \
    do {                                                                               \
        if (!(expression)) kovAssertFailed(#expression, __PRETTY_FUNCTION__, file, __LINE__); \
    } while (0)
