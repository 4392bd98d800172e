#pragma once

#include <cstdint>

#include <nats/nats.h>

#include "veskcore/Event.h"

namespace veskcore {

// An event with the texts of `message`, which stays the caller's: its subject, its reply
// subject, its headers as the attributes, and its id from the header Vesk-Event-Id, else
// Nats-Msg-Id, else `sequence`. Null as Event::Create gives it.
Event* MakeNatsEvent(natsMsg* message, uint64_t sequence, uint64_t queued);

}  // namespace veskcore
