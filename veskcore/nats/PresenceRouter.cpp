/*
 * Fans one announcement out to the feeds whose names cover its channel. Add puts a literal name
 * into a hash table and a wildcard into a list, so Route finds exact names with one lookup and
 * tests only the wildcards one by one. One mutex guards both stores.
 */
#include "veskcore/nats/PresenceRouter.h"

#include <algorithm>

#include "veskbase/nats/NatsChannelName.h"

namespace veskcore {

namespace {

// A valid name holds '*' and '>' only as tokens of their own.
bool isWildcard(std::string_view name)
{
    return name.find_first_of("*>") != std::string_view::npos;
}

}  // namespace

void PresenceRouter::Add(const std::string& name, ChannelFeed& feed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isWildcard(name)) m_wildcards.emplace_back(name, &feed);
    else m_literal.emplace(name, &feed);
}

void PresenceRouter::Remove(const std::string& name, ChannelFeed& feed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto [first, last] = m_literal.equal_range(name);
    // Several feeds may share a name, so the pointer picks the entry; one call takes out one
    // entry, even if the same pair was added twice.
    const auto literal = std::find_if(first, last, [&](const auto& entry) { return entry.second == &feed; });
    if (literal != last) m_literal.erase(literal);
    const auto wildcard = std::find(m_wildcards.begin(), m_wildcards.end(), std::make_pair(name, &feed));
    if (wildcard != m_wildcards.end()) m_wildcards.erase(wildcard);
}

void PresenceRouter::Route(std::string_view channel, std::string_view publisher, std::string_view state)
{
    // Held while the feeds are called, and not recursive: Announced must not call Add or Remove on
    // this router.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto [first, last] = m_literal.equal_range(channel);
    for (auto entry = first; entry != last; ++entry) entry->second->Announced(channel, publisher, state);
    for (const auto& [name, feed] : m_wildcards)
        if (NatsChannelMatches(name, channel)) feed->Announced(channel, publisher, state);
}

}  // namespace veskcore
