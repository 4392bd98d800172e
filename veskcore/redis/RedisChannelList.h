#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskbase/redis/RedisConnection.h"

namespace veskcore {

// The channel that a subscribed name stands for: the name itself, nothing for the internal
// names (the _VESK. convention, and __redis__: of the clients' own tracking), and C for a
// publisher's _VESK.PRESENCE.C.
std::optional<std::string> ChannelOfRedisName(std::string_view name);

// One member of a Redis Cluster, as CLUSTER NODES lists it.
struct RedisNode {
    RedisServer server;
    bool myself = false;  // the node that answered
};

// The members of the cluster that can be asked, from CLUSTER NODES' text: masters and
// replicas alike (a client may subscribe on either), without those marked failed, without an
// address or still in the handshake.
std::vector<RedisNode> ReadClusterNodes(std::string_view text);

}  // namespace veskcore
