#pragma once

#include "system/Interface.h"

enum class kovSignal { Interrupt, Terminate, Hangup, Quit };

// Receives the process's termination signals on the runtime's signal thread, an ordinary
// thread on which locking and allocation are allowed.
struct IKOVSignalHandler {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;
    virtual void Signal(kovSignal signal) = 0;

protected:
    ~IKOVSignalHandler() = default;
};

// Installs `handler`, holding a reference to it; null removes the handler. Removal waits for a
// Signal call in progress to return before it releases the reference. With no handler, a
// termination signal ends the process as its default action would, until a handler has
// received one: from then on until the process exits, a termination signal that finds no
// handler changes nothing.
void kovSetSignalHandler(IKOVSignalHandler* handler);
