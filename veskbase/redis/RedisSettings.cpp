#include "veskbase/redis/RedisSettings.h"

#include <cstdlib>

namespace veskcore {

bool CheckRedisSettings(std::string& reason)
{
    for (const char* setting : {"VESK_TLS_CA", "VESK_TLS_CERT", "VESK_TLS_KEY", "VESK_CREDS", "VESK_NKEY"}) {
        const char* value = getenv(setting);
        if (value == nullptr || value[0] == '\0') continue;
        const std::string name = setting;
        reason = name.starts_with("VESK_TLS")
                     ? name + " is set, but the Redis client library (hiredis 0.14) speaks no TLS: redis:// connects in plain text"
                     : name + " is a NATS setting: a Redis user and password go in the URL (redis://user:password@host:6379)";
        return false;
    }
    return true;
}

}  // namespace veskcore
