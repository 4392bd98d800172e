#include "system/Debug.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace {

// KOV_TRACE as the process found it at the first trace request.
const std::string& traceSetting()
{
    static const std::string setting = [] {
        const char* value = getenv("KOV_TRACE");
        return std::string(value != nullptr ? value : "");
    }();
    return setting;
}

bool isTraced(std::string_view module)
{
    std::string_view rest = traceSetting();
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (item == "all" || item == module) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// The traced modules; a module's code is its position plus one. A deque keeps each name
// where it is while others are added, so a name found under the lock stays valid after it.
struct TracedModules {
    std::mutex mutex;
    std::deque<std::string> names;  // guarded by mutex
};

TracedModules& tracedModules()
{
    static TracedModules instance;
    return instance;
}

const char* moduleName(uint32 code)
{
    TracedModules& modules = tracedModules();
    std::lock_guard<std::mutex> lock(modules.mutex);
    return code <= modules.names.size() ? modules.names[code - 1].c_str() : "?";
}

}  // namespace

uint32 kovDebugAllocateCode(const char* module)
{
    try {
        if (!isTraced(module)) return 0;
        TracedModules& modules = tracedModules();
        std::lock_guard<std::mutex> lock(modules.mutex);
        for (size_t i = 0; i < modules.names.size(); ++i) {
            if (modules.names[i] == module) return static_cast<uint32>(i + 1);
        }
        modules.names.emplace_back(module);
        return static_cast<uint32>(modules.names.size());
    } catch (const std::bad_alloc&) {
        return 0;  // a module that cannot be entered is not traced
    }
}

// Only the module's and the function's names are written, never anything the function
// works on, so that no secret can reach a trace.
kovDebugSeq::kovDebugSeq(uint32 code, const char* function) : m_code(code), m_function(function)
{
    if (m_code == 0) return;
    fprintf(stderr, "TRACE [%ld] > %s::%s\n", static_cast<long>(gettid()), moduleName(m_code),
            m_function);
    m_start = std::chrono::steady_clock::now();
}

kovDebugSeq::~kovDebugSeq()
{
    if (m_code == 0) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - m_start);
    fprintf(stderr, "TRACE [%ld] < %s::%s (%lld us)\n", static_cast<long>(gettid()),
            moduleName(m_code), m_function, static_cast<long long>(elapsed.count()));
}
