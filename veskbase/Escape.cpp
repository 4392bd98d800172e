#include "veskbase/Escape.h"

#include "system/Output.h"

namespace veskcore {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

void appendHexByte(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

// Well-formed characters that a terminal shows as nothing, or that change how the text around
// them is shown: the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), the zero-width and other invisible characters (U+200B to U+200F, U+2060,
// U+FEFF), and the line and paragraph separators (U+2028, U+2029). All are three bytes long.
bool isHiddenFormatCharacter(char32_t code)
{
    return (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) || code == 0x2060 ||
           (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

void appendCodePoint(std::string& out, char32_t code)  // \u{XXXX}, for a code point below U+10000
{
    out += "\\u{";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0x0F];
    out += '}';
}

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the bytes there
// are not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const auto continuation = [&](size_t i) { return at + i < text.size() && (byte(i) & 0xC0) == 0x80; };

    const unsigned char lead = byte(0);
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

// The code point of one well-formed UTF-8 sequence of two to four bytes.
char32_t codePoint(std::string_view sequence)
{
    const unsigned char lead = static_cast<unsigned char>(sequence[0]);
    char32_t code = lead & (0x7F >> sequence.size());
    for (size_t i = 1; i < sequence.size(); ++i) code = code << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return code;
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
            const char32_t code = length == 0 ? 0 : codePoint(text.substr(at, length));
            if (length == 0 || code <= 0x9F) {  // not UTF-8, or a C1 control: its bytes
                const size_t escaped = length == 0 ? 1 : length;
                for (size_t i = 0; i < escaped; ++i) appendHexByte(out, static_cast<unsigned char>(text[at + i]));
                at += escaped;
            } else if (isHiddenFormatCharacter(code)) {
                appendCodePoint(out, code);
                at += length;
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
