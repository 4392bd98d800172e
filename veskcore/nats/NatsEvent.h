#pragma once

#include <cstdint>
#include <string_view>

#include <nats/nats.h>

#include "veskcore/Event.h"

namespace veskcore {

// An event with the texts of `message`, which stays the caller's: its subject, its reply
// subject, its headers as the attributes, and its id from the header Vesk-Event-Id, else
// Nats-Msg-Id, else `sequence`. Null as Event::Create gives it.
Event* MakeNatsEvent(natsMsg* message, uint64_t sequence, uint64_t queued);

// A publisher's announcement on _VESK.PUBSTATE.<channel>, read from `message`, which stays the
// caller's and holds the texts: false when it is none (no publisher header, no channel).
struct Announcement {
    std::string_view channel;
    std::string_view publisher;
    std::string_view state;
};
bool ReadAnnouncement(natsMsg* message, Announcement& announcement);

}  // namespace veskcore
