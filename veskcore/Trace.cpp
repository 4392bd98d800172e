/*
 * A function-local static allocates the code once, even when threads race.
 */
#include "veskcore/Trace.h"

#include "system/Debug.h"

namespace veskcore {

uint32 TraceCode()
{
    static const uint32 code = kovDebugAllocateCode("veskcore");
    return code;
}

}  // namespace veskcore
