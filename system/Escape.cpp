#include "system/Escape.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <climits>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The code points that the rule escapes, taken from ICU's Unicode data once, when text is
// first shown. The set stays for the life of the process: bus threads may still show text
// while static objects are destroyed at exit.
class EscapedCodePoints {
public:
    EscapedCodePoints()
    {
        constexpr int32_t kCategories = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_CO_MASK;
        UErrorCode status = U_ZERO_ERROR;
        USet* set = uset_openEmpty();
        if (set == nullptr) status = U_MEMORY_ALLOCATION_ERROR;
        if (U_SUCCESS(status)) uset_applyIntPropertyValue(set, UCHAR_GENERAL_CATEGORY_MASK, kCategories, &status);
        for (const UProperty property : {UCHAR_NONCHARACTER_CODE_POINT, UCHAR_DEFAULT_IGNORABLE_CODE_POINT}) {
            const USet* more = u_getBinaryPropertySet(property, &status);
            if (U_SUCCESS(status)) uset_addAll(set, more);
        }
        if (U_SUCCESS(status)) {
            uset_freeze(set);
            m_set = set;
        } else if (set != nullptr) {
            uset_close(set);
        }
        for (char32_t code = 0; code < 0x80; ++code) m_plain[code] = code != '\\' && !Contains(code);
    }

    // Without the set (ICU could not make it), every code point but printable ASCII is
    // escaped: nothing unknown reaches the terminal.
    bool Contains(char32_t code) const
    {
        if (m_set == nullptr) return code < 0x20 || code >= 0x7F;
        return uset_contains(m_set, static_cast<UChar32>(code));
    }

    // The end of the run of bytes from `at` on that are ASCII characters shown as they are,
    // as most text is: the loops below pass over such a run at once.
    size_t PlainRunEnd(std::string_view text, size_t at) const
    {
        while (at < text.size() && m_plain[static_cast<unsigned char>(text[at])]) ++at;
        return at;
    }

private:
    const USet* m_set = nullptr;  // frozen, so that any thread may read it
    bool m_plain[0x100] = {};     // by byte: an ASCII character shown as it is; no byte from 0x80 up
};

const EscapedCodePoints& escapedCodePoints()
{
    static const EscapedCodePoints* const codePoints = new EscapedCodePoints;
    return *codePoints;
}

void appendHexByte(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

void appendCodePoint(std::string& out, char32_t code)
{
    out += "\\u{";
    int shift = 12;
    while (shift < 20 && (code >> (shift + 4)) != 0) shift += 4;
    for (; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0x0F];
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

// An ASCII character that is escaped: a control character or the backslash.
void appendEscapedAscii(std::string& out, unsigned char byte)
{
    switch (byte) {
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\\': out += "\\\\"; break;
    default: appendHexByte(out, byte);
    }
}

// Stores `shown` in `out`; false when it does not fit a kovString or memory runs out.
bool store(kovString& out, std::string_view shown)
{
    return shown.size() < static_cast<size_t>(INT32_MAX) && out.Set(shown.data(), static_cast<int32>(shown.size()));
}

}  // namespace

bool kovIsShownAsIs(std::string_view text)
{
    const EscapedCodePoints& escaped = escapedCodePoints();
    for (size_t at = escaped.PlainRunEnd(text, 0); at < text.size(); at = escaped.PlainRunEnd(text, at)) {
        if (static_cast<unsigned char>(text[at]) < 0x80) return false;
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0 || escaped.Contains(codePoint(text.substr(at, length)))) return false;
        at += length;
    }
    return true;
}

std::string kovEscapedText(std::string_view text)
{
    const EscapedCodePoints& escaped = escapedCodePoints();
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t plainEnd = escaped.PlainRunEnd(text, at);
        out.append(text.substr(at, plainEnd - at));
        at = plainEnd;
        if (at == text.size()) break;
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            appendEscapedAscii(out, byte);
            ++at;
            continue;
        }
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            appendHexByte(out, byte);
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        const char32_t code = codePoint(sequence);
        if (!escaped.Contains(code)) {
            out.append(sequence);
        } else if (u_charType(static_cast<UChar32>(code)) == U_CONTROL_CHAR) {
            for (const char c : sequence) appendHexByte(out, static_cast<unsigned char>(c));
        } else {
            appendCodePoint(out, code);
        }
        at += length;
    }
    return out;
}

bool kovSetEscaped(kovString& out, const char* text, int32 length)
{
    const std::string_view view = text == nullptr ? std::string_view()
                                  : length < 0     ? std::string_view(text)
                                                   : std::string_view(text, static_cast<size_t>(length));
    return kovIsShownAsIs(view) ? store(out, view) : store(out, kovEscapedText(view));
}

bool kovEscape(kovString& text)
{
    const std::string_view view(text.c_str(), text.GetLength());
    if (kovIsShownAsIs(view)) return true;
    return store(text, kovEscapedText(view));
}
