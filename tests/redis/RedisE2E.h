#pragma once

// Running the real vesk-watch and vesk-publish against a real redis-server.

#include <string>
#include <vector>

#include "tests/support/RedisServer.h"
#include "tests/watch/WatchE2E.h"

inline std::vector<std::string> DaemonEnv(const RedisServer& server)
{
    return {"VESK_DAEMON=" + server.Url()};
}

// Publishes with the bus's own client.
inline void RedisPublish(const RedisServer& server, const std::string& channel, const std::string& data)
{
    const RunResult published = server.Cli({"publish", channel, data});
    ASSERT_EQ(published.exitCode, 0) << published.err;
}

inline const std::string kWatchBanner = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\n";
