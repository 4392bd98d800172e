#pragma once

#include <string>

namespace veskcore {

// The settings of the environment that a Redis connection cannot use: TLS (hiredis 0.14 has
// none) and NATS's own credentials. A user who set one expects it to be used, so every program
// that connects to Redis refuses it; false, with `reason` naming it.
bool CheckRedisSettings(std::string& reason);

}  // namespace veskcore
