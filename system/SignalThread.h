#pragma once

// The runtime's signal thread: started by kovInitProcess, stopped by kovCleanup, both on the
// same thread (the main thread).

// Blocks, in the calling thread, the termination signals that the process does not ignore, so
// that every thread it makes later inherits the mask, and starts the thread that waits for
// them. False, with the last error set, when the thread cannot start; the mask is then as it
// was. True at once while the thread runs.
bool kovStartSignalThread();

// Stops and joins the signal thread, then gives the calling thread back the mask it had
// before kovStartSignalThread; once a handler has received a signal, the termination signals
// stay blocked, so that one arriving before the exit changes nothing. Nothing happens while no
// signal thread runs.
void kovStopSignalThread();
