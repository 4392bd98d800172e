#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veskcore {

// Where the daemon is, from VESK_DAEMON: one or more server URLs, comma-separated, each
// "nats://" or "tls://", then an optional "user:password@" or "token@", a host and an optional
// port. The user information is a secret: it reaches the client library and nothing else.
struct DaemonUrls {
    std::vector<std::string> urls;     // as given, for the client library
    std::string shown;                 // the list with every user information masked
    std::vector<std::string> secrets;  // the user informations and their passwords, to scrub
    bool secure = false;               // some server wants TLS
};

// The default when VESK_DAEMON is not set (or empty).
inline constexpr const char* kDefaultDaemonUrl = "nats://127.0.0.1:4222";

// Reads a VESK_DAEMON value. On false, `reason` says which item is wrong and why, showing the
// item masked.
bool ParseDaemonUrls(std::string_view value, DaemonUrls& daemon, std::string& reason);

// `url` with its user information, if any, replaced by "***": "nats://***@host:4222".
std::string MaskUrl(std::string_view url);

// `text` with every occurrence of each of `secrets` replaced by "***".
std::string Scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace veskcore
