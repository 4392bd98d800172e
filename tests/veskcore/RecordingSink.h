#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vesk/IVESKEvent.h"
#include "vesk/IVESKEventSink.h"

// What a sink heard, in order.
struct SinkRecord {
    enum Kind { Event, ConnectionState, PublisherState };

    SinkRecord(Kind kind, uint32 cookie) : kind(kind), cookie(cookie) {}

    Kind kind;
    uint32 cookie;
    bool connected = false;  // the states
    std::string channel;     // the events: GetChannel
    std::string id;          // GetEventID
    std::string data;        // GetData
    std::string dump;        // DumpAttributes with the prefix "> "
};

// A sink that records every call, and counts its references (it lives on the test's stack, so
// the last Release does not destroy it). Safe to call from any thread.
class RecordingSink : public IVESKEventSink {
public:
    uint32 AddRef() override { return ++m_references; }
    uint32 Release() override { return --m_references; }
    bool QueryInterface(const char* name, void** out) override;

    void veskEvent(uint32 cookie, IVESKEvent* event) override;
    void veskConnectionState(uint32 cookie, bool connected) override;
    void veskPublisherState(uint32 cookie, bool connected) override;

    uint32 References() const { return m_references; }
    std::vector<SinkRecord> Records() const;
    std::vector<SinkRecord> Events() const;
    std::vector<bool> PublisherStates() const;
    std::vector<bool> ConnectionStates() const;

    // True once `done` holds for the records, within `seconds`.
    bool WaitFor(const std::function<bool(const std::vector<SinkRecord>&)>& done, double seconds = 10) const;
    bool WaitForEvents(size_t count, double seconds = 10) const;
    bool WaitForPublisherStates(size_t count, double seconds = 10) const;
    bool WaitForConnectionStates(size_t count, double seconds = 10) const;

private:
    void add(SinkRecord record);

    std::atomic<uint32> m_references{1};  // the test's own
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<SinkRecord> m_records;  // guarded by m_mutex
};

// A recording sink that runs a step of the test on each of its callbacks, after recording it,
// and notes the threads that called it.
class CallingSink : public RecordingSink {
public:
    std::function<void(IVESKEvent*)> onEvent;
    std::function<void(bool)> onPublisherState;

    void veskEvent(uint32 cookie, IVESKEvent* event) override
    {
        noteThread();
        RecordingSink::veskEvent(cookie, event);
        if (onEvent) onEvent(event);
    }
    void veskConnectionState(uint32 cookie, bool connected) override
    {
        noteThread();
        RecordingSink::veskConnectionState(cookie, connected);
    }
    void veskPublisherState(uint32 cookie, bool connected) override
    {
        noteThread();
        RecordingSink::veskPublisherState(cookie, connected);
        if (onPublisherState) onPublisherState(connected);
    }

    std::set<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        return m_threads;
    }

private:
    void noteThread()
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        m_threads.insert(std::this_thread::get_id());
    }

    mutable std::mutex m_threadsMutex;
    std::set<std::thread::id> m_threads;  // guarded by m_threadsMutex
};
