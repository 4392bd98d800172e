#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

// The daemon's URLs from VESK_DAEMON (comma-separated; default nats://127.0.0.1:4222).
std::vector<std::string> DaemonUrls();

// Connects to any server of `urls`, with VESK_CREDS and VESK_TLS_CA, reconnecting without end
// once connected. False, with the last error set (URLs masked), when it cannot.
bool ConnectDaemon(const std::vector<std::string>& urls, natsConnection** connection);

// Sets the last error to "<what>: <the client library's reason>", the user information of
// `urls` masked wherever it appears, and gives back false.
bool FailWith(const std::string& what, natsStatus status, const std::vector<std::string>& urls);
