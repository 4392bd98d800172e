#include "system/Assert.h"

#include <cstdio>

void kovAssertFailed(const char* expression, const char* function, const char* file, uint32 line)
{
    // One call, so that the line reaches the unbuffered stream in one piece.
    fprintf(stderr, "ASSERTION FAILED: %s in %s at %s:%u\n", expression, function, file, line);
}
