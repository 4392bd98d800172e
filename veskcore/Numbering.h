#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veskcore {

// The publishers' numbering of their events as one subscription sees it: per publisher and
// channel, the last number seen. A publisher numbers each channel's events 1, 2, 3, ... (the
// attribute kSequenceHeader, beside its id in kPublisherHeader); a number that skips ahead tells
// how many events of that publisher never arrived, and one that goes back is a publisher that
// started again, which tells nothing.
//
// Publishers come and go without a word here: the table holds at most `capacity` of them, and
// forgets the one heard from least recently to take a new one (which then starts afresh, as
// after a restart). Not thread-safe: the subscription's delivery lock guards it.
class Numbering {
public:
    static constexpr size_t kDefaultCapacity = 4096;

    explicit Numbering(size_t capacity = kDefaultCapacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

    // Takes the number `sequence` (in decimal digits, as the attribute carries it) of an event
    // of `publisher` on `channel`; returns how many of that publisher's events are missing
    // before it. A publisher or number that is not one (empty, not all digits, 0, too large)
    // tells nothing and changes nothing.
    uint64_t Take(std::string_view publisher, std::string_view channel, std::string_view sequence);

    size_t Size() const { return m_last.size(); }

private:
    struct Entry {
        uint64_t last;
        std::list<std::string>::iterator recent;
    };

    const size_t m_capacity;
    std::list<std::string> m_recent;  // keys, the one heard from last in front
    std::unordered_map<std::string, Entry> m_last;
    std::string m_key;  // reused, so that a known publisher costs no allocation
};

// Reads `text` as an event's number: decimal digits only, 1 to 2^64 - 1; 0 when it is not one.
uint64_t ReadSequence(std::string_view text);

}  // namespace veskcore
