#pragma once

// The runtime library, as a program includes it.
#include "system/Assert.h"
#include "system/Atomic.h"
#include "system/Component.h"
#include "system/Debug.h"
#include "system/Escape.h"
#include "system/Gate.h"
#include "system/Interface.h"
#include "system/MapU32ToString.h"
#include "system/Mutex.h"
#include "system/Output.h"
#include "system/Process.h"
#include "system/SignalHandler.h"
#include "system/String.h"
#include "system/StringArray.h"
#include "system/Types.h"
#include "system/Vector.h"
