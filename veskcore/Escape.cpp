/*
 * Makes text received from the bus fit to show: line breaks, tabs, backslashes, control characters
 * and bytes that are not well-formed UTF-8 come out as backslash escapes, the rest unchanged.
 * EscapeBusText goes through the input once and has utf8SequenceLength judge what starts at each
 * byte from 0x80 up; SetEscaped puts the result into a caller's kovString. A backslash in the
 * input is doubled, so an escape cannot be mistaken for text that merely looked like one.
 */
#include "veskcore/Escape.h"

#include "system/Output.h"

namespace veskcore {

namespace {

void appendHexByte(std::string& out, unsigned char byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the bytes there
// are not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // Checks the bound before it reads, so byte(1) to byte(3) are looked at below only once this
    // has passed for them.
    const auto continuation = [&](size_t i) { return at + i < text.size() && (byte(i) & 0xC0) == 0x80; };

    const unsigned char lead = byte(0);
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the final 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // UTF-16 surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string EscapeBusText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const size_t length = utf8SequenceLength(text, at);
            // U+0080 to U+009F are control characters although well-formed: C2 85 becomes
            // "\xC2\x85", while C2 A0 is copied as it is.
            const bool c1Control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
            if (length == 0 || c1Control) {
                // After a malformed lead only that one byte is consumed and the next is judged
                // afresh: E2 41 gives "\xE2" and then a plain "A".
                const size_t escaped = length == 0 ? 1 : length;
                for (size_t i = 0; i < escaped; ++i) appendHexByte(out, static_cast<unsigned char>(text[at + i]));
                at += escaped;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        switch (byte) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) appendHexByte(out, byte);
            else out += static_cast<char>(byte);
        }
        ++at;
    }
    return out;
}

bool SetEscaped(kovString& out, std::string_view text)
{
    const std::string escaped = EscapeBusText(text);
    if (out.Set(escaped.data(), static_cast<int32>(escaped.size()))) return true;
    kovSetLastError("out of memory for a text of %zu bytes", escaped.size());
    return false;
}

}  // namespace veskcore
