/*
 * Turns each callback into a SinkRecord and hands it to one place, which appends it under the
 * mutex and wakes the waiting threads. The readers work on copies of the records, so a test can
 * walk them while callbacks go on. The waits instead test a condition on the live list, under the
 * same mutex. All kinds of record share that list, so the filtered lists keep the order of
 * arrival.
 */
#include "RecordingSink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string dumpOf(IVESKEvent* event)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    event->DumpAttributes(stream, "> ");
    // The text and its size are only sure to be complete once the stream is flushed or closed, so
    // this comes before the copy. The buffer outlives the stream and has to be freed here.
    fclose(stream);
    std::string dump(text, size);
    free(text);
    return dump;
}

size_t countOf(const std::vector<SinkRecord>& records, SinkRecord::Kind kind)
{
    size_t count = 0;
    for (const SinkRecord& record : records) count += record.kind == kind;
    return count;
}

}  // namespace

// Answers to two names with the same object and takes a reference on behalf of the caller, who has
// to release it. For other names `out` becomes null and the count stays as it was.
bool RecordingSink::QueryInterface(const char* name, void** out)
{
    if (strcmp(name, "IVESKEventSink") == 0 || strcmp(name, "IKOVInterface") == 0) {
        AddRef();
        *out = this;
        return true;
    }
    *out = nullptr;
    return false;
}

// Reads all it needs during the call, so that the record does not depend on the event afterwards.
// `text` serves three getters in turn, so each value is copied out before the next call replaces
// it.
void RecordingSink::veskEvent(uint32 cookie, IVESKEvent* event)
{
    SinkRecord record(SinkRecord::Event, cookie);
    kovString text;
    event->GetChannel(text);
    record.channel = text.c_str();
    event->GetEventID(text);
    record.id = text.c_str();
    event->GetData(text);
    record.data = text.c_str();
    record.dump = dumpOf(event);
    add(std::move(record));
}

void RecordingSink::veskConnectionState(uint32 cookie, bool connected)
{
    SinkRecord record(SinkRecord::ConnectionState, cookie);
    record.connected = connected;
    add(std::move(record));
}

void RecordingSink::veskPublisherState(uint32 cookie, bool connected)
{
    SinkRecord record(SinkRecord::PublisherState, cookie);
    record.connected = connected;
    add(std::move(record));
}

// Wakes all waiters, not one, since several threads may wait for different conditions.
void RecordingSink::add(SinkRecord record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(std::move(record));
    m_changed.notify_all();
}

std::vector<SinkRecord> RecordingSink::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<SinkRecord> RecordingSink::Events() const
{
    std::vector<SinkRecord> events;
    // The loop keeps the returned copy alive to its end, and the mutex is free again while the
    // records are filtered.
    for (const SinkRecord& record : Records())
        if (record.kind == SinkRecord::Event) events.push_back(record);
    return events;
}

std::vector<bool> RecordingSink::PublisherStates() const
{
    std::vector<bool> states;
    for (const SinkRecord& record : Records())
        if (record.kind == SinkRecord::PublisherState) states.push_back(record.connected);
    return states;
}

std::vector<bool> RecordingSink::ConnectionStates() const
{
    std::vector<bool> states;
    for (const SinkRecord& record : Records())
        if (record.kind == SinkRecord::ConnectionState) states.push_back(record.connected);
    return states;
}

// Tests `done` at once and again on each wake-up, so a condition that already holds returns
// without waiting; at the timeout the result is what `done` says then. It runs with the mutex
// held, so it must look at its argument and not call Records or another method that locks, which
// would lock the same mutex twice.
bool RecordingSink::WaitFor(const std::function<bool(const std::vector<SinkRecord>&)>& done, double seconds) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(m_records); });
}

bool RecordingSink::WaitForEvents(size_t count, double seconds) const
{
    return WaitFor([count](const auto& records) { return countOf(records, SinkRecord::Event) >= count; }, seconds);
}

// Counts from the first record on, not from this call: with one state already heard, a wait for 2
// needs one more.
bool RecordingSink::WaitForPublisherStates(size_t count, double seconds) const
{
    return WaitFor([count](const auto& records) { return countOf(records, SinkRecord::PublisherState) >= count; }, seconds);
}

bool RecordingSink::WaitForConnectionStates(size_t count, double seconds) const
{
    return WaitFor([count](const auto& records) { return countOf(records, SinkRecord::ConnectionState) >= count; }, seconds);
}
