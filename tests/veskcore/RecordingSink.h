#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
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
