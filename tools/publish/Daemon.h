#pragma once

#include <nats/nats.h>

#include <string>

#include "veskcore/DaemonUrl.h"

// Reads VESK_DAEMON through the shared base; false, with the last error set, when it is malformed.
bool ReadDaemonUrls(veskcore::DaemonUrls& daemon);

// Connects to any server of `daemon`, with the credentials and certificates of the environment
// as the bus client reads them (veskcore's Authentication), reconnecting without end once
// connected. False, with the last error set (URLs masked), when it cannot.
bool ConnectDaemon(const veskcore::DaemonUrls& daemon, natsConnection** connection);

// Sets the last error to "<what>: <the client library's reason>", the secrets of `daemon`
// masked wherever they appear, and gives back false.
bool FailWith(const std::string& what, natsStatus status, const veskcore::DaemonUrls& daemon);
