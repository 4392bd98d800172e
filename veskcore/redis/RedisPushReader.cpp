/*
 * Reads the replies of a subscribed Redis connection off its socket, one for each successful Next.
 * Next has parse try the bytes at hand and, while the reply is incomplete, has fill receive more,
 * then parses again from the reply's start. The unread bytes lie in m_buffer from m_begin to
 * m_end; parse moves m_begin only past a whole reply.
 */
#include "veskcore/redis/RedisPushReader.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace veskcore {

namespace {

bool numberOf(std::string_view text, long long& number)
{
    return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc();
}

}  // namespace

bool RedisPushReader::Next(RedisPush& push, std::string& reason)
{
    for (;;) {
        bool malformed = false;
        if (parse(push, malformed)) return true;
        if (malformed) {
            reason = "the daemon sent what is no reply of a subscribed connection";
            return false;
        }
        if (!fill(reason)) return false;
    }
}

// Takes the text up to the next CR and moves `at` past it and the LF; returns false, with `at`
// unmoved, until both bytes are there.
bool RedisPushReader::line(size_t& at, std::string_view& text) const
{
    const char* const start = m_buffer.data() + at;
    const void* const cr = memchr(start, '\r', m_end - at);
    if (cr == nullptr) return false;
    const size_t length = static_cast<const char*>(cr) - start;
    if (at + length + 2 > m_end) return false;
    text = std::string_view(start, length);
    at += length + 2;
    return true;
}

// False without `malformed` means that more bytes are needed; `push` may be partly filled by then.
bool RedisPushReader::parse(RedisPush& push, bool& malformed)
{
    size_t at = m_begin;
    if (at == m_end) return false;
    const char type = m_buffer[at++];
    std::string_view text;
    if (!line(at, text)) return false;
    push = RedisPush{};
    if (type == '-') {
        push.kind = RedisPush::Error;
        push.error = text;
    } else if (type == '*') {
        long long count = 0;
        if (!numberOf(text, count)) return malformed = true, false;
        for (long long n = 0; n < count; ++n) {
            if (at == m_end) return false;
            const char elementType = m_buffer[at++];
            std::string_view header;
            if (!line(at, header)) return false;
            std::string_view element = header;  // an integer, or a status, as its text
            if (elementType == '$') {
                long long length = 0;
                if (!numberOf(header, length)) return malformed = true, false;
                // A null string, of length -1, has no bytes after its header and becomes an empty
                // element.
                element = {};
                if (length >= 0) {
                    if (at + length + 2 > m_end) return false;
                    element = std::string_view(m_buffer.data() + at, length);
                    // Past the string and its CR LF: after "$3", `at` moves on by 5.
                    at += length + 2;
                }
            } else if (elementType != ':' && elementType != '+') {
                return malformed = true, false;
            }
            // Elements beyond kMostElements are still read through, to find where the reply ends;
            // `push` then keeps its default kind.
            if (n < static_cast<long long>(RedisPush::kMostElements)) push.elements[n] = element;
        }
        if (count <= static_cast<long long>(RedisPush::kMostElements)) {
            push.kind = RedisPush::Array;
            push.count = count;
        }
    } else if (type != '+' && type != ':') {
        return malformed = true, false;
    }
    m_begin = at;
    return true;
}

bool RedisPushReader::fill(std::string& reason)
{
    if (m_begin == m_end) m_begin = m_end = 0;
    // There must be room: asked for 0 bytes, recv would return 0, which is taken below for a
    // closed connection.
    if (m_end == m_buffer.size()) {
        if (m_begin > 0) {  // the unread rest of a reply moves to the front
            memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            // With m_begin 5 and m_end 8, three bytes move and m_end becomes 3.
            m_end -= m_begin;
            m_begin = 0;
        } else {  // a reply larger than the buffer
            m_buffer.resize(m_buffer.size() * 2);
        }
    }
    for (;;) {
        const ssize_t got = recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
        if (got > 0) {
            m_end += static_cast<size_t>(got);
            return true;
        }
        // A signal interrupted the wait; nothing was lost, so it asks again.
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so that case has a text of its own.
        reason = got == 0 ? "Server closed the connection" : strerror(errno);
        return false;
    }
}

}  // namespace veskcore
