#pragma once

#include "system/Types.h"

namespace veskcore {

// The trace code of the module "veskcore" (KOV_TRACE=veskcore). Made on first use, so that it
// never depends on the order of static initialisation.
uint32 TraceCode();

}  // namespace veskcore
