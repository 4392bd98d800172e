/*
 * Turns the daemon setting from the environment into one DaemonUrls, and keeps credentials out of
 * text that is shown. ReadDaemonUrls passes both variables to ChooseDaemonUrls, which picks one;
 * parseSetting then splits it at commas and hands each item to addItem. The items accumulate in
 * the same DaemonUrls, so each is checked against what the earlier ones set, and any fault resets
 * the whole result. User information is decoded and stored apart from the URLs, and its spellings
 * are collected as secrets. MaskUrl hides it in a URL, while Scrub removes collected secrets from
 * arbitrary text.
 */
#include "veskbase/DaemonUrl.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "veskbase/Escape.h"

namespace veskcore {

namespace {

// The result is a view into `text`, so it must not outlive the caller's buffer. Text of only
// spaces and tabs gives an empty view.
std::string_view trimBlanks(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Where the user information of `url` ends (at its '@'), or npos when it has none.
size_t userInfoEnd(std::string_view url, size_t authorityStart)
{
    const size_t at = url.rfind('@');
    return at != std::string_view::npos && at >= authorityStart ? at : std::string_view::npos;
}

size_t authorityStart(std::string_view url)
{
    // Without a scheme the authority starts at 0, so that MaskUrl also hides the credentials of an
    // item that addItem refuses for its missing scheme: "u:p@h" becomes "***@h".
    const size_t separator = url.find("://");
    return separator == std::string_view::npos ? 0 : separator + 3;
}

bool isHostCharacter(unsigned char c)
{
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
}

// The fault of `hostAndPort` ("host", "host:port", "[v6]:port"), or "" when it is well formed.
std::string hostFault(std::string_view hostAndPort)
{
    std::string_view host = hostAndPort;
    std::string_view port;
    bool hasPort = false;
    // Brackets are what let an IPv6 address hold colons. Without them the first ':' starts the
    // port, so "fe80::1" is read as host "fe80" with port ":1" and refused.
    if (!hostAndPort.empty() && hostAndPort[0] == '[') {
        const size_t close = hostAndPort.find(']');
        if (close == std::string_view::npos) return "its IPv6 address lacks the closing ']'";
        host = hostAndPort.substr(1, close - 1);
        const std::string_view rest = hostAndPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return "unexpected text after the host";
            hasPort = true;
            port = rest.substr(1);
        }
        if (host.empty()) return "it has no host";
        for (unsigned char c : host)
            if (!std::isxdigit(c) && c != ':' && c != '.') return "its IPv6 address is malformed";
    } else {
        const size_t colon = hostAndPort.find(':');
        if (colon != std::string_view::npos) {
            host = hostAndPort.substr(0, colon);
            port = hostAndPort.substr(colon + 1);
            hasPort = true;
        }
        if (host.empty()) return "it has no host";
        for (unsigned char c : host)
            if (!isHostCharacter(c)) return "its host is malformed";
    }
    // A missing port is accepted, but "host:" has a port that is empty, and is refused below.
    if (!hasPort) return "";
    // At most five digits keep the sum below within 99999, so it cannot overflow before the range
    // check. Leading zeros count as digits: "00080" passes, "000080" does not.
    if (port.empty() || port.size() > 5) return "its port is not a number from 1 to 65535";
    unsigned number = 0;
    for (unsigned char c : port) {
        if (!std::isdigit(c)) return "its port is not a number from 1 to 65535";
        number = number * 10 + (c - '0');
    }
    if (number == 0 || number > 65535) return "its port is not a number from 1 to 65535";
    return "";
}

// Gives -1 for anything else, the same value percentDecode uses for a digit past the end of the
// text, so one test there covers both.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Puts `text` into `decoded` with each "%XX" replaced by the byte that it stands for; else the
// fault. The client library takes C strings, which cannot carry a NUL.
std::string percentDecode(std::string_view text, std::string& decoded)
{
    decoded.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        const int high = i + 1 < text.size() ? hexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return "its user information has a '%' without two hexadecimal digits after it (a '%' itself is %25)";
        if (high == 0 && low == 0)
            return "its user information holds %00, a NUL byte, which the client library cannot send";
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step passes the '%'. "p%40ss" thus gives "p@ss",
        // and a decoded '%' is not decoded again.
        i += 2;
    }
    return "";
}

// Reads the user information `userInfo`, as it stands in a URL, into `decoded`; else the fault.
// As the client library reads it: a ':' parts a user from a password, else it is a token.
std::string decodeUserInfo(std::string_view userInfo, UserInfo& decoded)
{
    // Split before decoding, so that an escaped colon (%3A) stays part of the user, password or
    // token. Only the first ':' separates: "u:a:b" has the password "a:b".
    const size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) return percentDecode(userInfo, decoded.token);
    std::string fault = percentDecode(userInfo.substr(0, colon), decoded.user);
    if (fault.empty()) fault = percentDecode(userInfo.substr(colon + 1), decoded.password);
    if (!fault.empty()) return fault;
    if (decoded.user.empty()) return "its user information has no user before ':'";
    if (decoded.password.empty()) return "its user information has no password after ':'";
    return "";
}

void addSecret(DaemonUrls& daemon, std::string_view secret)
{
    if (!secret.empty() && std::find(daemon.secrets.begin(), daemon.secrets.end(), secret) == daemon.secrets.end())
        daemon.secrets.emplace_back(secret);
}

// What a scheme says: its bus and whether it wants TLS; false for one of no bus.
bool readScheme(std::string_view scheme, Bus& bus, bool& tls)
{
    static const struct {
        const char* name;
        Bus bus;
        bool tls;
    } schemes[] = {
        {"nats", Bus::Nats, false}, {"tls", Bus::Nats, true},   {"redis", Bus::Redis, false},
        {"mqtt", Bus::Mqtt, false}, {"mqtts", Bus::Mqtt, true},
    };
    // The scheme is matched in any case, so "NATS" works as "nats" does. `bus` and `tls` are left
    // untouched when none matches.
    for (const auto& known : schemes) {
        if (equalsIgnoringCase(scheme, known.name)) {
            bus = known.bus;
            tls = known.tls;
            return true;
        }
    }
    return false;
}

// The fault of a Redis URL's path ("/<database>", a number), or "" when it is well formed.
std::string databaseFault(std::string_view path, int& database)
{
    // The caller has made sure that `path` starts with '/'. The limit of five digits, tested
    // before std::stoi, keeps the number within int, so the conversion cannot throw.
    const std::string_view digits = path.substr(1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "its path is no database number (redis://host:6379/0)";
    database = std::stoi(std::string(digits));
    return "";
}

// Checks one item and adds it to `daemon`; else the reason, without the item.
std::string addItem(std::string_view item, DaemonUrls& daemon)
{
    const size_t separator = item.find("://");
    if (separator == std::string_view::npos) return "it has no scheme (nats://, tls://, redis://, mqtt:// or mqtts://)";
    const std::string_view scheme = item.substr(0, separator);
    Bus bus = Bus::Nats;
    bool tls = false;
    if (!readScheme(scheme, bus, tls))
        return "its scheme '" + EscapeBusText(scheme) + "' is not nats://, tls://, redis://, mqtt:// or mqtts://";
    // A non-empty `urls` means that an earlier item has passed all checks and set the bus; the
    // first item is free to choose it.
    if (!daemon.urls.empty() && bus != daemon.bus)
        return "its bus differs from an earlier item's: the servers of one VESK_DAEMON are of one bus";
    daemon.bus = bus;

    const size_t start = separator + 3;
    std::string_view hostAndPort = item.substr(start);
    const size_t at = userInfoEnd(item, start);
    if (at != std::string_view::npos) {
        const std::string_view userInfo = item.substr(start, at - start);
        if (userInfo.empty()) return "its user information before '@' is empty";
        UserInfo decoded;
        const std::string fault = decodeUserInfo(userInfo, decoded);
        if (!fault.empty()) return fault;
        // Both the escaped and the decoded spellings are kept, since either may turn up in a
        // message. The whole "user:password" goes in ahead of the password alone: Scrub works in
        // this order, and replacing the password first would leave the user standing in
        // "user:***".
        addSecret(daemon, userInfo);
        const size_t colon = userInfo.find(':');
        if (colon != std::string_view::npos) addSecret(daemon, userInfo.substr(colon + 1));
        addSecret(daemon, decoded.password);
        addSecret(daemon, decoded.token);
        if (daemon.userInfo != UserInfo{} && decoded != daemon.userInfo)
            return "its user information differs from an earlier item's: one connection has one user";
        daemon.userInfo = decoded;
        hostAndPort = item.substr(at + 1);
    }
    // Cut off before hostFault, which would take the path for part of the port or host. A '?' or
    // '#' is refused on every bus, and a path is accepted on Redis alone.
    const size_t path = hostAndPort.find_first_of("/?#");
    if (path != std::string_view::npos) {
        if (bus != Bus::Redis || hostAndPort[path] != '/') return "a server URL takes no path";
        int database = 0;
        const std::string fault = databaseFault(hostAndPort.substr(path), database);
        if (!fault.empty()) return fault;
        if (!daemon.urls.empty() && database != daemon.database)
            return "its database differs from an earlier item's: one connection has one database";
        daemon.database = database;
        hostAndPort = hostAndPort.substr(0, path);
    }
    const std::string fault = hostFault(hostAndPort);
    if (!fault.empty()) return fault;

    daemon.urls.emplace_back(std::string(item.substr(0, start)) + std::string(hostAndPort));
    if (!daemon.shown.empty()) daemon.shown += ',';
    daemon.shown += MaskUrl(item);
    // One TLS item makes the whole daemon secure, whatever its place in the list.
    daemon.secure = daemon.secure || tls;
    return "";
}

}  // namespace

namespace {

// ParseDaemonUrls for the setting `setting`, whose name the reason gives.
bool parseSetting(const char* setting, std::string_view value, DaemonUrls& daemon, std::string& reason)
{
    // addItem builds on what it finds, so leftovers from an earlier parse would be taken for
    // earlier items.
    daemon = DaemonUrls{};
    if (trimBlanks(value).empty()) value = kDefaultDaemonUrl;
    size_t start = 0;
    for (unsigned number = 1;; ++number) {
        const size_t comma = value.find(',', start);
        const std::string_view raw = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::string_view item = trimBlanks(raw);
        const std::string fault = item.empty() ? std::string("it is empty") : addItem(item, daemon);
        if (!fault.empty()) {
            reason = std::string(setting) + " is malformed: item " + std::to_string(number);
            // Masked before it is quoted, because the reason is meant to be shown and the item may
            // carry a password.
            if (!item.empty()) reason += " '" + EscapeBusText(MaskUrl(item)) + "'";
            reason += ": " + fault;
            // addItem may have stored the bus, secrets or user information before it found the
            // fault; the caller gets none of that.
            daemon = DaemonUrls{};
            return false;
        }
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// A NATS_URL value as NATS's own tools read it: servers without a scheme are nats:// servers.
std::string withNatsSchemes(std::string_view value)
{
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const std::string_view item =
            trimBlanks(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (start > 0) out += ',';
        if (!item.empty() && item.find("://") == std::string_view::npos) out += "nats://";
        out += item;
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

}  // namespace

bool ParseDaemonUrls(std::string_view value, DaemonUrls& daemon, std::string& reason)
{
    return parseSetting("VESK_DAEMON", value, daemon, reason);
}

bool ChooseDaemonUrls(const char* veskDaemon, const char* natsUrl, DaemonUrls& daemon, std::string& reason)
{
    // A VESK_DAEMON that is not blank decides alone: if it is malformed, the call fails instead of
    // falling back to NATS_URL. When both are null or blank, the empty value below selects the
    // default URL.
    if (veskDaemon != nullptr && !trimBlanks(veskDaemon).empty()) return ParseDaemonUrls(veskDaemon, daemon, reason);
    if (natsUrl == nullptr || trimBlanks(natsUrl).empty()) return ParseDaemonUrls("", daemon, reason);
    if (!parseSetting("NATS_URL", withNatsSchemes(natsUrl), daemon, reason)) return false;
    if (daemon.bus == Bus::Nats) return true;
    // Built before the reset below, which clears `shown`.
    reason = "NATS_URL names a server of another bus (" + EscapeBusText(daemon.shown) +
             "): it is for NATS servers; name other buses in VESK_DAEMON";
    daemon = DaemonUrls{};
    return false;
}

bool ReadDaemonUrls(DaemonUrls& daemon, std::string& reason)
{
    return ChooseDaemonUrls(getenv("VESK_DAEMON"), getenv("NATS_URL"), daemon, reason);
}

std::string MaskUrl(std::string_view url)
{
    const size_t start = authorityStart(url);
    const size_t at = userInfoEnd(url, start);
    // With no '@' there is nothing to hide, and the text comes back unchanged. It need not be a
    // well-formed URL, as parseSetting also passes items that were refused.
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

std::string Scrub(std::string text, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        // An empty secret would match at every position, and the loop below would insert asterisks
        // without end.
        if (secret.empty()) continue;
        // The search resumes after the three asterisks just written. Otherwise a secret such as
        // "*" would be found again in its own replacement, and the text would grow forever.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace veskcore
