#pragma once

#include "system/StringArray.h"
#include "system/Types.h"

struct IVESKSubscription;

// The process's connection to the daemon, shared by every helper. It reconnects without end.
struct IVESKConnector {
    virtual uint32 AddRef() = 0;
    virtual uint32 Release() = 0;
    virtual bool QueryInterface(const char* name, void** out) = 0;

    // Subscribes to `channel` (mode 1: events as they arrive). Fails, with the last error set,
    // for a name that is not a valid channel and for a subscription that the daemon refuses.
    virtual bool Subscribe(const char* channel, uint32 mode, IVESKSubscription** out) = 0;

    // Publishes one event: `data` as the payload, `eventId` (may be null) as its id.
    virtual bool Publish(const char* channel, const char* eventId, const void* data, uint32 size) = 0;

    // Fills `channels` with the channels that the daemon currently knows, cluster-wide: the
    // subjects that clients subscribe to and the channels of live publishers, each once.
    virtual bool GetChannelList(kovStringArray& channels) = 0;

protected:
    ~IVESKConnector() = default;
};
