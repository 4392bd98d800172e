#pragma once

// Running the real vesk-watch and vesk-publish against a real mosquitto broker, beside the
// broker's own clients.

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/watch/WatchE2E.h"

inline std::vector<std::string> DaemonEnv(const MosquittoBroker& broker)
{
    return {"VESK_DAEMON=" + broker.Url()};
}

// mosquitto_pub on MQTT 5 to `broker`, with `args` after the connection's own; fails the test
// when it does not succeed.
inline void MosquittoPub(const MosquittoBroker& broker, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-V", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = RunProgram(argv);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// The banner and the lines of a watcher that subscribed to each of `channels`.
inline std::string WatchOpening(const std::vector<std::string>& channels)
{
    std::string lines = "VESK Event Watch Utility - vesk-watch " VESK_VERSION "\nConnecting to daemon... OK\n";
    for (const std::string& channel : channels) lines += "Subscribing to channel '" + channel + "' ... Registering sink... OK\n";
    return lines + "Subscriptions done, processing events\n";
}
