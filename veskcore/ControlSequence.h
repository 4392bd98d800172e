#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "system/Assert.h"

// Sequence-bound code says so with VESK_ASSERT_ON_SEQUENCE(sequence): in builds for debugging
// and under the sanitizers a call from any other thread is reported and aborts the process;
// a plain release build does not check.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_ASSERT_ON_SEQUENCE(sequence) ::veskcore::AssertOnSequence((sequence).IsCurrent(), __PRETTY_FUNCTION__, __FILE__, __LINE__)
#else
#define VESK_ASSERT_ON_SEQUENCE(sequence) \
    do {                                  \
    } while (0)
#endif

namespace veskcore {

// Reports `onSequence` false as a broken expectation, then aborts: a sequence-bound method on
// another thread races with the sequence, and a test must not read past it.
void AssertOnSequence(bool onSequence, const char* function, const char* file, uint32 line);

// The one thread of the bus client's control plane. Everything that is not an event runs on it,
// one task at a time, in the order posted: connection states, publisher announcements, probe
// answers, sinks added and removed, and a tick at a fixed period. So the state those tasks touch
// needs no lock, and the sinks that they call are called with no lock of the client held: a
// sink may call back into the client from there.
//
// Events do not come this way: they go straight from the library's delivery threads to their
// sinks.
class ControlSequence {
public:
    using Task = std::function<void()>;

    ControlSequence() = default;
    ~ControlSequence();  // stops
    ControlSequence(const ControlSequence&) = delete;
    ControlSequence& operator=(const ControlSequence&) = delete;

    // Starts the thread, which calls `tick` every `period` between tasks; false when the thread
    // cannot be made.
    bool Start(std::chrono::milliseconds period, Task tick);

    // Queues `task` behind every task posted before it. Any thread, also the sequence's own.
    void Post(Task task);

    // Runs `task` on the sequence and returns once it ran; at once when called on the sequence.
    // Only while the sequence runs, and never from a thread that its tasks may wait for.
    void Run(Task task);

    // Whether the calling thread is the sequence's own.
    bool IsCurrent() const { return std::this_thread::get_id() == m_threadId; }

    // Ends the thread after the task in progress; what is still queued is dropped. From a task
    // of its own (when the client's last reference goes there) the thread ends once that task
    // returns, touching nothing of this object.
    void Stop();

private:
    // What the thread keeps to itself, so that it can outlive this object (see Stop).
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;  // guarded by mutex
        bool stopping = false;   // guarded by mutex
    };

    static void run(std::shared_ptr<Queue> queue, std::chrono::milliseconds period, Task tick);

    std::shared_ptr<Queue> m_queue = std::make_shared<Queue>();
    std::thread m_thread;
    std::thread::id m_threadId;  // set before the first task can run
};

}  // namespace veskcore
