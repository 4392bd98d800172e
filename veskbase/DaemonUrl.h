#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veskcore {

// The user information of a server URL, percent-decoded: a user and a password, or a token.
struct UserInfo {
    std::string user;
    std::string password;
    std::string token;

    bool operator==(const UserInfo&) const = default;
};

// The bus that a URL's scheme names: "nats://" and "tls://" NATS, "redis://" Redis, "mqtt://"
// and "mqtts://" MQTT ("tls://" and "mqtts://" over TLS).
enum class Bus { Nats, Redis, Mqtt };

// Where the daemon is, from VESK_DAEMON: one or more server URLs of one bus, comma-separated,
// each a scheme, then an optional "user:password@" or "token@" (percent-encoded where it needs
// to be, as in any URL), a host and an optional port; a Redis URL may end in "/<database>". The
// user information is a secret: it reaches the client library and nothing else.
//
// The client library takes the user information of a URL as it stands, without decoding it;
// so the URLs go to it without theirs, and the one user information of the list goes to it
// decoded and apart, for every server (see ApplyAuthentication).
struct DaemonUrls {
    std::vector<std::string> urls;     // without their user information, for the client library
    std::string shown;                 // the list as given, with every user information masked
    UserInfo userInfo;                 // the same in every URL that has one; empty when none has
    std::vector<std::string> secrets;  // the user information and its secrets, encoded and decoded, to scrub
    bool secure = false;               // some server wants TLS
    Bus bus = Bus::Nats;
    int database = 0;                  // Redis: the "/<database>" of the URLs, the same in each
};

// The default when VESK_DAEMON is not set (or empty).
inline constexpr const char* kDefaultDaemonUrl = "nats://127.0.0.1:4222";

// Reads a VESK_DAEMON value. On false, `reason` says which item is wrong and why, showing the
// item masked. Items whose user information differs are wrong: one connection has one user.
bool ParseDaemonUrls(std::string_view value, DaemonUrls& daemon, std::string& reason);

// Where the daemon is, from the values of VESK_DAEMON and NATS_URL (null when unset): VESK_DAEMON
// when it is set and not blank; else NATS_URL, as NATS's own tools read it (a server without a
// scheme is a nats:// server; only NATS servers); else the default. On false, `reason` as
// ParseDaemonUrls gives it, naming the setting that was read.
bool ChooseDaemonUrls(const char* veskDaemon, const char* natsUrl, DaemonUrls& daemon, std::string& reason);

// Reads VESK_DAEMON, else NATS_URL, from the environment (see ChooseDaemonUrls), alike for
// every program that connects.
bool ReadDaemonUrls(DaemonUrls& daemon, std::string& reason);

// `url` with its user information, if any, replaced by "***": "nats://***@host:4222".
std::string MaskUrl(std::string_view url);

// `text` with every occurrence of each of `secrets` replaced by "***".
std::string Scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace veskcore
