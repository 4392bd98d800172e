#pragma once

#include <atomic>
#include <cstdint>

// What the process holds of what the daemon sent: the messages that libnats has read and not
// yet handed to one of our callbacks (its statistics count the messages read, our callbacks
// count what they are handed), and the events made of them that are not yet released. The
// reader stops reading while this is large (see ReadLoop).
namespace veskcore::backlog {

inline std::atomic<uint64_t> handedMessages{0};
inline std::atomic<int64_t> liveEvents{0};

inline void MessageHanded() { handedMessages.fetch_add(1, std::memory_order_relaxed); }

}  // namespace veskcore::backlog
