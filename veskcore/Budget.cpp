#include "veskcore/Budget.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "veskbase/Escape.h"

// jemalloc's control interface, when the program runs on jemalloc (vesk-watch links it):
// glibc's malloc_trim does not reach the memory that jemalloc keeps.
extern "C" int mallctl(const char* name, void* oldValue, size_t* oldLength, void* newValue, size_t newLength)
    __attribute__((weak));

namespace veskcore {

namespace {

// What a message costs in the library's queue beyond its payload and headers: its record, its
// subject and malloc's rounding (measured with one header: 139 bytes with jemalloc, 150 with
// glibc's malloc).
constexpr uint64_t kLibraryMessageOverhead = 160;
// What one small message costs there in all, with up to 96 bytes of payload and headers.
constexpr uint64_t kLibraryMessageCost = kLibraryMessageOverhead + 96;

// A backlog above the first mark that has fallen below the second has drained.
constexpr uint64_t kTrimAbove = uint64_t{8} << 20;
constexpr uint64_t kTrimBelow = uint64_t{1} << 20;
// While a large backlog is held, memory goes back every so many calls (of the presence
// clock: every second).
constexpr unsigned kTicksBetweenTrims = 4;

// A backlog that turns over, while a flood is lost around it, leaves the allocator holding
// more than it uses (seen: 390 MB held for 273 MB in use, and more in longer floods), so
// the events may use half the budget and the allocator keep the other half.
uint64_t usable(uint64_t limit)
{
    return limit / 2;
}

int asLimit(uint64_t value)
{
    return static_cast<int>(std::clamp<uint64_t>(value, 1, INT_MAX));
}

}  // namespace

bool ParseMaxBacklog(std::string_view text, uint64_t& bytes, std::string& reason)
{
    const std::string shown = "VESK_MAX_BACKLOG '" + EscapeBusText(text) + "'";
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    const std::string_view suffix(end, text.data() + text.size() - end);
    unsigned shift = 0;
    if (suffix == "k" || suffix == "K") shift = 10;
    else if (suffix == "M") shift = 20;
    else if (suffix == "G") shift = 30;
    if (error != std::errc() || end == text.data() || (!suffix.empty() && shift == 0)) {
        reason = shown + " is not a size: give bytes, or a number with k, M or G (such as 512M)";
        return false;
    }
    if (number > (UINT64_MAX >> shift)) {
        reason = shown + " is too large";
        return false;
    }
    bytes = number << shift;
    if (bytes < kLeastMaxBacklog) {
        reason = shown + " is too small: the least is 4M";
        return false;
    }
    return true;
}

Budget& Budget::Events()
{
    static Budget budget;
    return budget;
}

void Budget::SetLimit(uint64_t bytes)
{
    m_limit.store(bytes, std::memory_order_relaxed);
}

bool Budget::Take(uint64_t bytes, uint64_t queued)
{
    if (within(m_held.fetch_add(bytes, std::memory_order_relaxed) + bytes, queued)) return true;
    m_held.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

bool Budget::Fits(uint64_t bytes, uint64_t queued) const
{
    return within(Held() + bytes, queued);
}

bool Budget::within(uint64_t held, uint64_t queued) const
{
    const uint64_t limit = usable(Limit());
    return held <= limit / 2 || held + queued <= limit;
}

int Budget::LibraryMessageLimit() const
{
    return asLimit(Limit() / kLibraryMessageCost);
}

int Budget::LibraryByteLimit() const
{
    return asLimit(Limit() / 2);
}

uint64_t Budget::LibraryQueueCost(uint64_t messages, uint64_t bytes)
{
    return messages * kLibraryMessageOverhead + bytes;
}

void Budget::ReturnFreedMemory()
{
    const uint64_t held = Held();
    if (held > kTrimAbove) {
        // A backlog that turns over frees as much as it takes: the pages of what left it go
        // back too, not only at the end.
        m_grown = true;
        if (++m_ticksSinceTrim < kTicksBetweenTrims) return;
    } else if (!m_grown || held >= kTrimBelow) {
        return;
    } else {
        m_grown = false;
    }
    m_ticksSinceTrim = 0;
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused pages go back at once.
    if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    else malloc_trim(0);
}

}  // namespace veskcore
