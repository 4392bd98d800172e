#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

namespace veskcore {

// `status` in words, with the client library's own detail when it adds something (the detail
// is the calling thread's last library error, so only one of the same status belongs to this
// failure). The detail can name a server URL: the user informations in `secrets` are scrubbed.
std::string NatsLibraryReason(natsStatus status, const std::vector<std::string>& secrets);

}  // namespace veskcore
