#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veskcore {

// One reply on a subscribed connection: an array of bulk strings and integers (a message, a
// pattern's message, a confirmation) or an error. Its texts point into the reader's buffer and
// hold until the next Next.
struct RedisPush {
    enum Kind { Array, Error, Other } kind = Other;
    static constexpr size_t kMostElements = 4;  // a pattern's message
    std::string_view elements[kMostElements];   // an integer as its digits
    size_t count = 0;                           // of an Array, when it has at most kMostElements
    std::string_view error;                     // an Error's text
};

// Reads the replies of a subscribed connection straight from its socket, without an object
// made and freed for each of them as hiredis makes: a burst of a million messages is read in
// place. Only the replies that RESP2 pushes on such a connection are read; nested arrays are
// not among them.
class RedisPushReader {
public:
    explicit RedisPushReader(int fd) : m_fd(fd), m_buffer(kChunk) {}

    // The next reply; false, with `reason`, when the connection failed or was shut down.
    bool Next(RedisPush& push, std::string& reason);

    // The bytes read from the socket and not yet taken as replies.
    size_t Unread() const { return m_end - m_begin; }

private:
    static constexpr size_t kChunk = size_t{256} << 10;

    // Reads one reply from m_begin into `push` and moves m_begin past it; false when the buffer
    // does not hold all of it yet, or `malformed` when it cannot be a reply.
    bool parse(RedisPush& push, bool& malformed);
    bool line(size_t& at, std::string_view& text) const;  // the line at `at`, without CRLF
    bool fill(std::string& reason);                      // reads more from the socket

    const int m_fd;
    std::vector<char> m_buffer;
    size_t m_begin = 0;  // the first byte not taken
    size_t m_end = 0;    // after the last byte read
};

}  // namespace veskcore
