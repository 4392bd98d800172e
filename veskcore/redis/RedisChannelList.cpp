/*
 * Turns what Redis reports into what a channel listing needs: ChannelOfRedisName maps a subscribed
 * name to the channel it stands for, and ReadClusterNodes turns the text of CLUSTER NODES into the
 * servers to ask. Both depend on their argument alone, and a line that cannot be used is skipped,
 * not reported.
 */
#include "veskcore/redis/RedisChannelList.h"

#include <charconv>

#include "veskbase/Convention.h"

namespace veskcore {

namespace {

constexpr std::string_view kInternalPrefixes[] = {
    kConventionPrefix,  // the presence convention; its publishers' channels are named apart
    "__redis__:",       // the invalidations of the clients' own tracking (CLIENT TRACKING)
};

std::vector<std::string_view> fieldsOf(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (size_t start = 0; start < line.size();) {
        const size_t end = std::min(line.find(' ', start), line.size());
        // A run of spaces yields no empty field, so the fields keep their positions. They are
        // views into `line` and live no longer than its text.
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// Compares whole flags between commas, so that "fail" does not match "fail?", with which Redis
// marks a node that is only suspected of failing.
bool hasFlag(std::string_view flags, std::string_view flag)
{
    for (size_t start = 0; start <= flags.size();) {
        const size_t end = std::min(flags.find(',', start), flags.size());
        if (flags.substr(start, end - start) == flag) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> ChannelOfRedisName(std::string_view name)
{
    // Comes before the internal prefixes: the presence prefix begins with the convention's, so the
    // loop below would drop these names.
    if (name.starts_with(kPresencePrefix)) {
        const std::string_view channel = name.substr(kPresencePrefix.size());
        if (channel.empty()) return std::nullopt;
        return std::string(channel);
    }
    for (std::string_view internal : kInternalPrefixes)
        if (name.starts_with(internal)) return std::nullopt;
    return std::string(name);
}

std::vector<RedisNode> ReadClusterNodes(std::string_view text)
{
    // <id> <ip:port@cport[,hostname]> <flags> <master> <ping-sent> <pong-recv> <epoch> <link-state> <slot> ...
    std::vector<RedisNode> nodes;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::vector<std::string_view> fields = fieldsOf(text.substr(start, end - start));
        start = end + 1;
        if (fields.size() < 3) continue;
        const std::string_view flags = fields[2];
        if (hasFlag(flags, "fail") || hasFlag(flags, "noaddr") || hasFlag(flags, "handshake")) continue;
        // Cuts the bus port and the hostname: "h:7000@17000,n" leaves "h:7000". Without an '@' the
        // whole field stays.
        std::string_view address = fields[1].substr(0, fields[1].find('@'));
        // The last colon, since an IPv6 host has colons of its own.
        const size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        RedisNode node;
        std::string_view host = address.substr(0, colon);
        if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
        node.server.host = std::string(host);
        const std::string_view port = address.substr(colon + 1);
        if (std::from_chars(port.data(), port.data() + port.size(), node.server.port).ec != std::errc()) continue;
        node.myself = hasFlag(flags, "myself");
        nodes.push_back(std::move(node));
    }
    return nodes;
}

}  // namespace veskcore
