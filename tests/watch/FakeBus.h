#pragma once

// A stand-in for the bus client component, registered under "veskcore:helper", that records
// every call the program makes and lets a test drive the sink from a thread of its own.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "system/kov.h"
#include "vesk/IVESKConnector.h"
#include "vesk/IVESKEvent.h"
#include "vesk/IVESKEventSink.h"
#include "vesk/IVESKHelper.h"
#include "vesk/IVESKSubscription.h"

// An event whose count any thread may change; it notes its own destruction.
class FakeEvent : public kovComponent, public IVESKEvent {
public:
    FakeEvent(std::string channel, std::string id, std::atomic<int>& alive);
    ~FakeEvent() override;

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }
    bool GetEventID(kovString& id) override;
    bool GetChannel(kovString& channel) override;
    bool GetAttribute(const char* name, kovString& value) override;
    bool GetData(kovString& data) override;
    bool DumpAttributes(FILE* stream, const char* prefix) override;

    std::vector<std::string> calls;  // "GetChannel", "GetEventID", ... in call order

private:
    std::string m_channel;
    std::string m_id;
    std::atomic<int>& m_alive;
};

// What the fake bus does and what the program asked of it.
struct FakeBus {
    // Set by the test before the program runs.
    bool createFails = false;           // kovCreateComponent fails
    bool connectFails = false;          // GetSharedConnector fails
    bool listFails = false;             // GetChannelList fails
    std::vector<std::string> channels;  // what GetChannelList hands back
    std::set<std::string> refused;      // names whose Subscribe fails
    std::function<void(const std::string& name)> onSubscribe;  // runs inside Subscribe
    std::function<void(uint32 handle)> onRemoveSink;           // runs inside RemoveSink

    // What happened, in order: "create", "connect", "subscribe <name>", "addsink <cookie> -> <handle>",
    // "removesink <handle>", "list", "release subscription <name>".
    std::vector<std::string> calls;

    // The sinks registered and not yet removed, by cookie.
    struct Registration {
        uint32 cookie;
        IVESKEventSink* sink;
    };
    std::vector<Registration> registrations;

    // Waits until `count` sinks have been registered.
    void WaitForSinks(size_t count);

    std::mutex mutex;
    std::condition_variable changed;

    void Record(const std::string& call);
};

// Registers the fake under "veskcore:helper" and makes `bus` the one it serves.
void InstallFakeBus(FakeBus& bus);
