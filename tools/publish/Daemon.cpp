/*
 * Opens the NATS connection and turns each failure into the last error. ConnectDaemon creates the
 * options, has configure fill them in, connects only if that worked, and destroys them either way;
 * FailWith words the failures that come with a library status.
 */
#include "tools/publish/Daemon.h"

#include "system/Output.h"
#include "veskcore/Authentication.h"
#include "veskcore/LibraryReason.h"

namespace {

constexpr int64_t kConnectTimeoutMs = 2000;

bool configure(natsOptions* options, const veskcore::DaemonUrls& daemon)
{
    veskcore::Authentication authentication;
    std::string reason;
    if (!veskcore::ReadAuthentication(authentication, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    // These pointers borrow the strings of daemon.urls, which must not change while they are in
    // use.
    std::vector<const char*> servers;
    for (const std::string& url : daemon.urls) servers.push_back(url.c_str());
    // Each later setter runs only if the one before succeeded, so `status` keeps the first failure
    // for the message.
    natsStatus status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, kConnectTimeoutMs);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status != NATS_OK) return FailWith("invalid VESK_DAEMON '" + daemon.shown + "'", status, daemon);
    if (!veskcore::ApplyAuthentication(options, daemon, authentication, reason)) {
        kovSetLastError("%s", reason.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool ReadDaemonUrls(veskcore::DaemonUrls& daemon)
{
    std::string reason;
    if (veskcore::ReadDaemonUrls(daemon, reason)) return true;
    kovSetLastError("%s", reason.c_str());
    return false;
}

bool ConnectDaemon(const veskcore::DaemonUrls& daemon, natsConnection** connection)
{
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status != NATS_OK) return FailWith("cannot prepare the connection", status, daemon);
    bool ok = configure(options, daemon);
    if (ok) {
        status = natsConnection_Connect(connection, options);
        if (status != NATS_OK) ok = FailWith("cannot connect to " + daemon.shown, status, daemon);
    }
    // The client library connects with its own copy of the options, so they can go even when the
    // connection lives on.
    natsOptions_Destroy(options);
    return ok;
}

bool FailWith(const std::string& what, natsStatus status, const veskcore::DaemonUrls& daemon)
{
    // The text goes in as an argument, not as the format, since a percent sign in a URL would
    // otherwise be read as a conversion.
    kovSetLastError("%s", (what + ": " + veskcore::LibraryReason(status, daemon.secrets)).c_str());
    return false;
}
