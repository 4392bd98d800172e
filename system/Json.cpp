/*
 * Turns arbitrary bytes into text that JSON can carry, as an escaped string or as base64, and
 * tells whether bytes are UTF-8. The check and the string writer walk their input with one shared
 * decoder, so they agree on what is malformed. Both writers append to the caller's string and keep
 * no state between calls.
 */
#include "system/Json.h"

#include <cstdint>

namespace {

// The code point of the well-formed UTF-8 sequence at `at`, and its length in `length`; -1
// (length 1) when the byte there starts none.
int32_t decodeUtf8(std::string_view bytes, size_t at, size_t& length)
{
    // Stays 1 on every failure below, so a caller that steps by it passes one bad byte and tries
    // again at the next.
    length = 1;
    const unsigned char lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return lead;
    size_t count;
    int32_t code;
    int32_t lowest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2, code = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3, code = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4, code = lead & 0x07, lowest = 0x10000;
    } else {
        return -1;
    }
    if (bytes.size() - at < count) return -1;
    for (size_t i = 1; i < count; ++i) {
        const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
        if ((next & 0xC0) != 0x80) return -1;
        code = (code << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0, below the 0x800 where three-byte forms begin, and is refused as
    // overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    length = count;
    return code;
}

void appendEscape(std::string& out, uint32_t unit)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

}  // namespace

bool kovIsUtf8(std::string_view bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c < 0x80) {
            ++at;
            continue;
        }
        size_t length;
        if (decodeUtf8(bytes, at, length) < 0) return false;
        at += length;
    }
    return true;
}

void kovAppendJsonString(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        size_t length;
        int32_t code = decodeUtf8(text, at, length);
        if (code < 0) code = 0xFFFD;
        if (code >= 0x10000) {
            appendEscape(out, 0xD800 + ((code - 0x10000) >> 10));
            appendEscape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            appendEscape(out, static_cast<uint32_t>(code));
        }
        at += length;
    }
    out += '"';
}

void kovAppendBase64(std::string& out, std::string_view bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const uint32_t group = static_cast<unsigned char>(bytes[at]) << 16 |
                               static_cast<unsigned char>(bytes[at + 1]) << 8 | static_cast<unsigned char>(bytes[at + 2]);
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    const size_t left = bytes.size() - at;
    if (left == 0) return;
    // One or two bytes remain, and the missing ones count as zero bits. The single byte 0x4D makes
    // the group 0x4D0000, hence indexes 19 and 16 and the text TQ==.
    uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
    if (left == 2) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 0x3F];
    out += left == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
}
