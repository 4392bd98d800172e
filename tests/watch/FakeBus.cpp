/*
 * Plays the bus client for the tests, so that the program can run without a daemon. The registered
 * factory makes a helper, the helper hands out connectors, a connector hands out subscriptions,
 * and a sink added to a subscription is also listed in the FakeBus, where a test can find it and
 * drive it. These objects reach the one FakeBus through a global pointer; it tells them what to
 * refuse and collects their calls. InstallFakeBus must therefore run before the program does, and
 * the bus must outlive the objects.
 */
#include "FakeBus.h"

#include <cstring>

namespace {

FakeBus* theBus = nullptr;

class FakeSubscription : public kovComponent, public IVESKSubscription {
public:
    explicit FakeSubscription(std::string name) : m_name(std::move(name)) {}
    ~FakeSubscription() override { theBus->Record("release subscription " + m_name); }

    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    uint32 AddSink(uint32 cookie, IVESKEventSink* sink) override
    {
        sink->AddRef();
        // Cookie 1 gives 1007, cookie 2 gives 1014.
        const uint32 handle = 1000 + cookie * 7;  // unlike the cookie, so a mix-up shows
        {
            // The lock ends with this block because Record takes the same mutex, which is not
            // recursive; holding on to it would deadlock.
            std::lock_guard<std::mutex> lock(theBus->mutex);
            theBus->registrations.push_back({cookie, sink});
            m_sinks.push_back({handle, sink});
        }
        theBus->Record("addsink " + std::to_string(cookie) + " -> " + std::to_string(handle));
        theBus->changed.notify_all();
        return handle;
    }

    bool RemoveSink(uint32 handle) override
    {
        theBus->Record("removesink " + std::to_string(handle));
        // The hook runs with no lock held and before the sink is dropped, so it may still deliver
        // events to that sink or call the bus.
        if (theBus->onRemoveSink) theBus->onRemoveSink(handle);
        for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
            if (it->first == handle) {
                // Gives back the reference that AddSink took. Returning right after the erase
                // matters, since the iterator is invalid from then on.
                it->second->Release();
                m_sinks.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    std::string m_name;
    std::vector<std::pair<uint32, IVESKEventSink*>> m_sinks;
};

class FakeConnector : public kovComponent, public IVESKConnector {
public:
    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    bool Subscribe(const char* channel, uint32 mode, IVESKSubscription** out) override
    {
        theBus->Record("subscribe " + std::string(channel) + (mode == 1 ? "" : " with a mode other than 1"));
        // Runs before the refusal is looked up, so also for a name that is about to be refused.
        if (theBus->onSubscribe) theBus->onSubscribe(channel);
        if (theBus->refused.count(channel)) {
            kovSetLastError("subscription to '%s' refused", channel);
            return false;
        }
        *out = new FakeSubscription(channel);
        return true;
    }

    bool Publish(const char*, const char*, const void*, uint32) override { return false; }

    bool GetChannelList(kovStringArray& channels) override
    {
        theBus->Record("list");
        if (theBus->listFails) {
            kovSetLastError("the daemon did not answer");
            return false;
        }
        for (const std::string& name : theBus->channels) channels.Add(name.c_str());
        return true;
    }
};

class FakeHelper : public kovComponent, public IVESKHelper {
public:
    FakeHelper() { x_SetInterface("IVESKHelper", static_cast<IVESKHelper*>(this), nullptr); }
    uint32 AddRef() override { return object_AddRef(); }
    uint32 Release() override { return object_Release(); }
    bool QueryInterface(const char* name, void** out) override { return object_QueryInterface(name, out); }

    bool GetSharedConnector(IVESKConnector** out) override
    {
        theBus->Record("connect");
        if (theBus->connectFails) {
            kovSetLastError("cannot connect to nats://127.0.0.1:1: connection refused");
            return false;
        }
        *out = new FakeConnector;
        return true;
    }
};

bool CreateFakeHelper(const char* interfaceName, void** out)
{
    theBus->Record("create");
    if (theBus->createFails) {
        kovSetLastError("no component 'veskcore:helper' is available");
        *out = nullptr;
        return false;
    }
    FakeHelper* helper = new FakeHelper;
    // On success the caller holds the reference from this query, and the Release below drops the
    // one from the creation; for an unknown name that Release destroys the helper.
    const bool found = helper->QueryInterface(interfaceName, out);
    helper->Release();
    return found;
}

}  // namespace

FakeEvent::FakeEvent(std::string channel, std::string id, std::atomic<int>& alive)
    : m_channel(std::move(channel)), m_id(std::move(id)), m_alive(alive)
{
    // The counter belongs to the test and must outlive the event. It returns to its old value once
    // the events made with it are destroyed, so a leaked reference shows as a remainder.
    ++m_alive;
}

FakeEvent::~FakeEvent()
{
    --m_alive;
}

bool FakeEvent::GetEventID(kovString& id)
{
    calls.push_back("GetEventID");
    return id.Set(m_id.c_str());
}

bool FakeEvent::GetChannel(kovString& channel)
{
    calls.push_back("GetChannel");
    return channel.Set(m_channel.c_str());
}

bool FakeEvent::GetAttribute(const char*, kovString&)
{
    return false;
}

bool FakeEvent::GetData(kovString& data)
{
    return data.Set("payload");
}

bool FakeEvent::DumpAttributes(FILE* stream, const char* prefix)
{
    calls.push_back("DumpAttributes");
    fixed_fprintf(stream, "%sdata: payload of %s\n", prefix, m_id.c_str());
    return true;
}

void FakeBus::Record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
}

void FakeBus::WaitForSinks(size_t count)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns at once if enough sinks are there already; otherwise it waits without a time limit,
    // and the predicate covers spurious wakeups.
    changed.wait(lock, [&] { return registrations.size() >= count; });
}

void InstallFakeBus(FakeBus& bus)
{
    // Only the address is kept. It is set before the registration, so the factory cannot run while
    // the pointer is still null.
    theBus = &bus;
    kovRegisterComponent("veskcore:helper", CreateFakeHelper);
}
