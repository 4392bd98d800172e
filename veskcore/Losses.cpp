#include "veskcore/Losses.h"

namespace veskcore {

uint64_t Losses::DueAtTick(uint64_t droppedByLibrary)
{
    const uint64_t now = total(droppedByLibrary);
    if (now != m_atLastTick) {  // still losing
        m_atLastTick = now;
        return 0;
    }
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
