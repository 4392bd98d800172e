#include "veskcore/Numbering.h"

namespace veskcore {

uint64_t ReadSequence(std::string_view text)
{
    if (text.empty() || text.size() > 20) return 0;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t Numbering::Take(std::string_view publisher, std::string_view channel, std::string_view sequence)
{
    const uint64_t number = ReadSequence(sequence);
    if (number == 0 || publisher.empty()) return 0;
    // A NUL between the two: neither a publisher's id nor a channel's name holds one where the
    // numbering is carried (a header, a user property).
    m_key.assign(publisher).push_back('\0');
    m_key.append(channel);
    const auto found = m_last.find(m_key);
    if (found != m_last.end()) {
        Entry& entry = found->second;
        m_recent.splice(m_recent.begin(), m_recent, entry.recent);
        const uint64_t last = entry.last;
        entry.last = number;
        return number > last ? number - last - 1 : 0;  // back or the same: it started again
    }
    if (m_last.size() >= m_capacity) {
        m_last.erase(m_recent.back());
        m_recent.pop_back();
    }
    m_recent.push_front(m_key);
    m_last.emplace(m_key, Entry{number, m_recent.begin()});
    return 0;  // what came before the first event seen is not this subscription's to count
}

}  // namespace veskcore
