#pragma once

#include "system/String.h"
#include "system/StringArray.h"
#include "system/Types.h"

// Prepares the process to run: checks that standard output and standard error are open and
// that the runtime settings (KOV_TRACE) are well formed, blocks the termination signals and
// starts the signal thread, then removes the program's path from `args`. False, with the last
// error set, when the process cannot run safely. `flags` is reserved and must be 0.
bool kovInitProcess(const char* program, kovStringArray& args, uint32 flags);

// Ends the run: stops the signal thread and drops the signal handler.
void kovCleanup();

// Takes the next leading option out of `args`: "--name" or "--name=value" gives `name` (without
// the dashes) and `value` (empty without "="). A lone "--" ends the options and is removed; the
// first argument that is no option ends them and stays. Never takes the argument after an
// option. False, changing nothing, when no option is left.
bool kovNextOption(kovStringArray& args, kovString& name, kovString& value);
