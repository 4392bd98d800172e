#include "veskcore/Losses.h"

namespace veskcore {

uint64_t Losses::DueAtTick(uint64_t droppedByLibrary, Clock::time_point now)
{
    const uint64_t total = this->total(droppedByLibrary);
    const bool goesOn = total != m_atLastTick;
    m_atLastTick = total;
    if (total == m_reported) return 0;
    if (goesOn) {
        // The first tick of a loss starts its period; it is told once the period is over.
        if (m_lastReport == Clock::time_point()) m_lastReport = now;
        if (now - m_lastReport < kLossReportPeriod) return 0;
    }
    m_lastReport = goesOn ? now : Clock::time_point();
    return Remaining(droppedByLibrary);
}

uint64_t Losses::Remaining(uint64_t droppedByLibrary)
{
    const uint64_t now = total(droppedByLibrary);
    const uint64_t due = now - m_reported;
    m_reported = now;
    m_atLastTick = now;
    return due;
}

}  // namespace veskcore
