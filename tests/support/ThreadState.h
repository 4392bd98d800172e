#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// The kernel's id of the calling thread, for ThreadIsAsleep.
inline pid_t CurrentThreadId()
{
    return gettid();
}

// Whether the thread `tid` of this process sleeps in the kernel (state S or D of
// /proc/self/task/<tid>/stat): blocked on a lock, a condition or a read, not running.
inline bool ThreadIsAsleep(pid_t tid)
{
    std::string stat;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/stat"), stat);
    const size_t end = stat.rfind(')');  // the name before it may hold anything
    return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'S' || stat[end + 2] == 'D');
}

// Waits until the thread `tid` sleeps in the kernel, which a thread that is about to block on
// a lock or a condition does once it blocks; false after `seconds`.
inline bool WaitUntilThreadSleeps(pid_t tid, double seconds = 10)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ThreadIsAsleep(tid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}
