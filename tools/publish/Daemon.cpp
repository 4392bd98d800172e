#include "tools/publish/Daemon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system/Output.h"

namespace {

const char kDefaultDaemon[] = "nats://127.0.0.1:4222";
constexpr int64_t kConnectTimeoutMs = 2000;

// Where the user information (user and password, or a token) of `url` stands; false when it
// has none. The last '@' ends it, so that a password holding '/' or '@' is still covered.
bool findUserInfo(const std::string& url, size_t* start, size_t* length)
{
    size_t scheme = url.find("://");
    *start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t at = url.rfind('@');
    if (at == std::string::npos || at < *start) return false;
    *length = at - *start;
    return true;
}

std::string maskedUrl(const std::string& url)
{
    size_t start = 0;
    size_t length = 0;
    if (!findUserInfo(url, &start, &length)) return url;
    return url.substr(0, start) + "***" + url.substr(start + length);
}

std::string maskedList(const std::vector<std::string>& urls)
{
    std::string joined;
    for (const std::string& url : urls) joined += (joined.empty() ? "" : ",") + maskedUrl(url);
    return joined;
}

// `text` with the user information of every URL in `urls` masked, wherever it stands.
std::string withoutSecrets(std::string text, const std::vector<std::string>& urls)
{
    for (const std::string& url : urls) {
        size_t start = 0;
        size_t length = 0;
        if (!findUserInfo(url, &start, &length) || length == 0) continue;
        std::string secret = url.substr(start, length);
        for (size_t found = text.find(secret); found != std::string::npos;
             found = text.find(secret, found + 3))
            text.replace(found, secret.size(), "***");
    }
    return text;
}

// The client library's reason for `status`, with its own detail when it has one (less the
// source location that leads it: "(url.c:42): invalid port 'abc'").
std::string reasonOf(natsStatus status)
{
    std::string reason = natsStatus_GetText(status);
    const char* lastError = nats_GetLastError(nullptr);
    std::string detail = lastError ? lastError : "";
    if (detail.rfind("(", 0) == 0 && detail.find("): ") != std::string::npos)
        detail.erase(0, detail.find("): ") + 3);
    if (!detail.empty() && detail != reason) reason += " (" + detail + ")";
    return reason;
}

bool configure(natsOptions* options, const std::vector<std::string>& urls)
{
    std::vector<const char*> servers;
    for (const std::string& url : urls) servers.push_back(url.c_str());
    natsStatus status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, kConnectTimeoutMs);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status != NATS_OK) return FailWith("invalid VESK_DAEMON '" + maskedList(urls) + "'", status, urls);

    if (const char* creds = getenv("VESK_CREDS"); creds && *creds) {
        // The client library reads the file only when it connects, and then blames the connection.
        if (access(creds, R_OK) != 0) {
            kovSetLastError("cannot read VESK_CREDS '%s': %s", creds, strerror(errno));
            return false;
        }
        status = natsOptions_SetUserCredentialsFromFiles(options, creds, nullptr);
        if (status != NATS_OK)
            return FailWith(std::string("cannot use VESK_CREDS '") + creds + "'", status, urls);
    }
    if (const char* ca = getenv("VESK_TLS_CA"); ca && *ca) {
        status = natsOptions_LoadCATrustedCertificates(options, ca);
        if (status != NATS_OK)
            return FailWith(std::string("cannot load VESK_TLS_CA '") + ca + "'", status, urls);
    }
    return true;
}

}  // namespace

std::vector<std::string> DaemonUrls()
{
    const char* setting = getenv("VESK_DAEMON");
    std::string list = setting && *setting ? setting : kDefaultDaemon;
    std::vector<std::string> urls;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string url = list.substr(start, comma == std::string::npos ? comma : comma - start);
        size_t first = url.find_first_not_of(" \t");
        size_t last = url.find_last_not_of(" \t");
        if (first != std::string::npos) urls.push_back(url.substr(first, last - first + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return urls;
}

bool ConnectDaemon(const std::vector<std::string>& urls, natsConnection** connection)
{
    if (urls.empty()) {
        kovSetLastError("VESK_DAEMON names no server");
        return false;
    }
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status != NATS_OK) return FailWith("cannot prepare the connection", status, urls);
    bool ok = configure(options, urls);
    if (ok) {
        status = natsConnection_Connect(connection, options);
        if (status != NATS_OK) ok = FailWith("cannot connect to " + maskedList(urls), status, urls);
    }
    natsOptions_Destroy(options);
    return ok;
}

bool FailWith(const std::string& what, natsStatus status, const std::vector<std::string>& urls)
{
    kovSetLastError("%s", withoutSecrets(what + ": " + reasonOf(status), urls).c_str());
    return false;
}
