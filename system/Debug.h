#pragma once

#include <chrono>

#include "system/Types.h"

// Tracing is off unless KOV_TRACE names the module (a comma-separated list, or "all").
// A module whose tracing is off gets code 0, and a kovDebugSeq with code 0 costs a branch.
uint32 kovDebugAllocateCode(const char* module);

// Traces the entry into and the exit from a scope, with the thread and the elapsed time,
// on standard error.
class kovDebugSeq {
public:
    kovDebugSeq(uint32 code, const char* function);
    ~kovDebugSeq();
    kovDebugSeq(const kovDebugSeq&) = delete;
    kovDebugSeq& operator=(const kovDebugSeq&) = delete;

private:
    uint32 m_code;
    const char* m_function;
    std::chrono::steady_clock::time_point m_start;
};
