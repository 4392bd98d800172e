#include "veskcore/ControlSequence.h"

#include <algorithm>
#include <cstdlib>

#include "veskbase/StartThread.h"

namespace veskcore {

void AssertOnSequence(bool onSequence, const char* function, const char* file, uint32 line)
{
    if (onSequence) return;
    kovAssertFailed("the control sequence runs this", function, file, line);
    abort();
}

ControlSequence::~ControlSequence()
{
    Stop();
}

bool ControlSequence::Start(std::chrono::milliseconds period, Task tick)
{
    // The thread waits for its id to be known before it runs anything, so that IsCurrent is
    // right from the first task on.
    std::unique_lock<std::mutex> lock(m_queue->mutex);
    if (!StartThread(m_thread, &ControlSequence::run, m_queue, period, std::move(tick))) return false;
    m_threadId = m_thread.get_id();
    return true;
}

void ControlSequence::Post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        if (m_queue->stopping) return;
        m_queue->tasks.push_back(std::move(task));
    }
    m_queue->wake.notify_one();
}

void ControlSequence::Run(Task task)
{
    if (IsCurrent()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;  // guarded by mutex
    Post([&] {
        task();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ran.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ran.wait(lock, [&] { return done; });
}

void ControlSequence::Stop()
{
    if (!m_thread.joinable()) return;
    std::deque<Task> dropped;  // destroyed outside the lock: a task may hold anything
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        m_queue->stopping = true;
        dropped.swap(m_queue->tasks);
    }
    m_queue->wake.notify_all();
    if (IsCurrent()) m_thread.detach();
    else m_thread.join();
}

void ControlSequence::run(std::shared_ptr<Queue> queue, std::chrono::milliseconds period, Task tick)
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(queue->mutex);
    Clock::time_point nextTick = Clock::now() + period;
    while (!queue->stopping) {
        const Clock::time_point now = Clock::now();
        if (now >= nextTick) {
            // A tick late behind a long task comes once, not once for every period missed.
            nextTick = std::max(nextTick + period, now);
            lock.unlock();
            tick();
            lock.lock();
        } else if (!queue->tasks.empty()) {
            Task task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what it held goes before the sequence goes on
            lock.lock();
        } else {
            queue->wake.wait_until(lock, nextTick);
        }
    }
}

}  // namespace veskcore
