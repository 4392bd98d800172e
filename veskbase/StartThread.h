#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace veskcore {

// Starts `thread` on `args`, as std::thread's constructor does. False, with `thread` as it was,
// when the system cannot make another thread: std::thread says so by throwing, and nothing
// else in the programs throws or catches.
template <class... Args>
bool StartThread(std::thread& thread, Args&&... args)
{
    try {
        thread = std::thread(std::forward<Args>(args)...);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace veskcore
