#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veskcore/Transport.h"

namespace veskcore {

// The subscriptions that hear their publishers' states through the transport's one
// subscription to those of every channel, instead of one of their own: an announcement on
// channel C goes to each whose name is C or a wildcard that covers C. Any thread may call it;
// once Remove has returned, the feed hears nothing more from it.
class PresenceRouter {
public:
    void Add(const std::string& name, ChannelFeed& feed);
    void Remove(const std::string& name, ChannelFeed& feed);  // nothing when it was not added

    // Hands the announcement to every feed whose name covers `channel`, under the lock:
    // Announced only takes its subscription's own lock, briefly, and posts.
    void Route(std::string_view channel, std::string_view publisher, std::string_view state);

private:
    // Looks a channel up without a copy of its name.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };

    std::mutex m_mutex;
    std::unordered_multimap<std::string, ChannelFeed*, NameHash, std::equal_to<>> m_literal;  // guarded by m_mutex
    std::vector<std::pair<std::string, ChannelFeed*>> m_wildcards;                            // guarded by m_mutex
};

}  // namespace veskcore
