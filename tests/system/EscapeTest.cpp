/*
 * Checks which text is shown as it is and which is escaped, and in what form. A table of
 * written-out cases covers ASCII, broken UTF-8 and samples of the Unicode classes; a second test
 * then goes through the code points one by one and takes ICU's character data as the judge. In
 * both, kovIsShownAsIs has to agree with whether kovEscapedText changes the text. The last two
 * tests cover the functions that put the escaped form into a kovString, from given bytes or in
 * place.
 */
#include "system/Escape.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdio>
#include <string>

#include "tests/support/ShownBytes.h"

namespace {

using namespace std::string_literals;

// Picks the sequence length from the size of the code point and spreads its bits over the bytes,
// six to each continuation byte. U+20AC takes three: 0x20AC >> 12 is 2, giving E2, the next six
// bits are 02, giving 82, and the last six are 2C, giving AC. Surrogates and values above U+10FFFF
// are not checked for, so the caller has to leave them out.
std::string utf8(char32_t code)
{
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // The shift binds tighter than the |, so this is 0xC0 | (code >> 6): U+00E9 gives C3 here
        // and A9 below.
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        // The top three bits go here: for U+1F600 they are 0, and the four bytes become F0 9F 98
        // 80.
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

std::string hex(char32_t code)
{
    char text[16];
    snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

TEST(kovEscapedText, WritesEveryTextAsTheTerminalMayShowIt)
{
    static const struct {
        const char* what;
        std::string input;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"plain name", "orders.new", "orders.new"},
        {"blank and per-cent sign", "50% off", "50% off"},
        {"line end", "line\nbreak", "line\\nbreak"},
        {"tab", "tab\there", "tab\\there"},
        {"carriage return", "carriage\rreturn", "carriage\\rreturn"},
        {"backslash", "back\\slash", "back\\\\slash"},
        {"the escape's own form, sent as text", "\\u{202E}", "\\\\u{202E}"},
        {"escape sequence", "x\x1b[31my", "x\\x1B[31my"},
        {"NUL", "nul\0byte"s, "nul\\x00byte"},
        {"DEL", "delete\x7f", "delete\\x7F"},
        {"BEL and backspace", "\x07\x08", "\\x07\\x08"},
        // Well-formed text of every length passes.
        {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"euro sign", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"emoji, four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"no-break and medium mathematical space (Zs)", "\xc2\xa0\xe2\x81\x9f", "\xc2\xa0\xe2\x81\x9f"},
        {"unassigned, not ignorable (U+FEFE)", "\xef\xbb\xbe", "\xef\xbb\xbe"},
        {"hangul syllable", "\xea\xb0\x80", "\xea\xb0\x80"},
        // C1 controls (Cc) show their bytes.
        {"C1 CSI", "\xc2\x9b" "2J", "\\xC2\\x9B2J"},
        {"C1 NEL and first", "\xc2\x85\xc2\x80", "\\xC2\\x85\\xC2\\x80"},
        // Bytes that are no UTF-8.
        {"never in UTF-8", "\xff\xfe", "\\xFF\\xFE"},
        {"stray continuation byte", "\x80", "\\x80"},
        {"cut short at the end", "\xc3", "\\xC3"},
        {"cut short by ASCII", "\xc3" "A", "\\xC3A"},
        {"overlong '/'", "\xc0\xaf", "\\xC0\\xAF"},
        {"overlong, three bytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"UTF-16 surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"U+202E cut short", "\xe2\x80", "\\xE2\\x80"},
        // Format characters (Cf).
        {"right-to-left override", "a\xe2\x80\xae" "b", "a\\u{202E}b"},
        {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"zero-width and direction marks", "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
         "\\u{200B}\\u{200C}\\u{200D}\\u{200E}\\u{200F}"},
        {"word joiner", "\xe2\x81\xa0", "\\u{2060}"},
        {"invisible operators U+2061 to U+2064", "\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4",
         "\\u{2061}\\u{2062}\\u{2063}\\u{2064}"},
        {"deprecated format characters", "\xe2\x81\xaa\xe2\x81\xaf", "\\u{206A}\\u{206F}"},
        {"byte order mark", "\xef\xbb\xbf" "x", "\\u{FEFF}x"},
        {"soft hyphen", "in\xc2\xad" "visible", "in\\u{00AD}visible"},
        {"arabic letter mark", "\xd8\x9c", "\\u{061C}"},
        {"mongolian vowel separator", "\xe1\xa0\x8e", "\\u{180E}"},
        {"interlinear annotation", "\xef\xbf\xb9\xef\xbf\xba\xef\xbf\xbb", "\\u{FFF9}\\u{FFFA}\\u{FFFB}"},
        {"arabic number sign", "\xd8\x80", "\\u{0600}"},
        {"tag characters", "\xf3\xa0\x80\xa0\xf3\xa0\x81\x81\xf3\xa0\x81\xbf", "\\u{E0020}\\u{E0041}\\u{E007F}"},
        {"language tag", "\xf3\xa0\x80\x81", "\\u{E0001}"},
        // Line and paragraph separators (Zl, Zp).
        {"line and paragraph separator", "one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u{2028}two\\u{2029}"},
        // Private use (Co).
        {"private use, first and last of the BMP", "\xee\x80\x80\xef\xa3\xbf", "\\u{E000}\\u{F8FF}"},
        {"private use, planes 15 and 16", "\xf3\xb0\x80\x80\xf4\x8f\xbf\xbd", "\\u{F0000}\\u{10FFFD}"},
        // Noncharacters.
        {"noncharacters of the BMP", "\xef\xb7\x90\xef\xb7\xaf\xef\xbf\xbe\xef\xbf\xbf",
         "\\u{FDD0}\\u{FDEF}\\u{FFFE}\\u{FFFF}"},
        {"noncharacters beyond the BMP", "\xf0\x9f\xbf\xbe\xf4\x8f\xbf\xbf", "\\u{1FFFE}\\u{10FFFF}"},
        // Default-ignorable code points that are no format characters.
        {"combining grapheme joiner", "a\xcd\x8f", "a\\u{034F}"},
        {"khmer vowel inherent", "\xe1\x9e\xb4\xe1\x9e\xb5", "\\u{17B4}\\u{17B5}"},
        {"hangul fillers", "\xe1\x85\x9f\xe3\x85\xa4\xef\xbe\xa0", "\\u{115F}\\u{3164}\\u{FFA0}"},
        {"variation selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\\u{FE0F}"},
        {"variation selector supplement", "\xf3\xa0\x84\x80", "\\u{E0100}"},
        {"reserved default-ignorable", "\xe2\x81\xa5\xf3\xa0\x80\x80", "\\u{2065}\\u{E0000}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShownBytes(kovEscapedText(c.input)), ShownBytes(c.shown)) << c.what;
        // Text is shown as it is exactly when escaping would leave it unchanged, which holds for
        // the empty text too.
        EXPECT_EQ(kovIsShownAsIs(c.input), c.input == c.shown) << c.what;
    }
}

// The classes come from Unicode's data: ICU's own per-character answers decide, for every
// code point, whether it is shown as it is, and in which form it is escaped.
TEST(kovEscapedText, EscapesEveryCodePointOfTheUnicodeClassesAndNoOther)
{
    // The general category alone does not settle it. Noncharacters share theirs with unassigned
    // code points, of which U+FEFE may be shown, and some default-ignorable ones, such as U+034F,
    // count as combining marks, so both need a property of their own. The backslash is added
    // because it begins each escape: left as it is, text that merely spells out an escape would
    // look like a real one.
    const auto escaped = [](UChar32 code) {
        const int8_t type = u_charType(code);
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
               type == U_PARAGRAPH_SEPARATOR || type == U_PRIVATE_USE_CHAR ||
               u_hasBinaryProperty(code, UCHAR_NONCHARACTER_CODE_POINT) ||
               u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || code == '\\';
    };
    // Ends the loop after ten failures, so that one broken class does not report thousands of code
    // points.
    size_t wrong = 0;
    for (char32_t code = 0; code <= 0x10FFFF && wrong < 10; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;  // surrogates: no UTF-8 of their own
        const std::string text = utf8(code);
        const std::string shown = kovEscapedText(text);
        const bool isEscaped = shown != text;
        // Fails in two cases: the text was escaped against ICU's answer, or kovIsShownAsIs
        // disagrees with what was done. That function must return the opposite of isEscaped, so
        // equal values are the error.
        if (isEscaped != escaped(static_cast<UChar32>(code)) || kovIsShownAsIs(text) == isEscaped) {
            ADD_FAILURE() << hex(code) << " is shown as " << ShownBytes(shown);
            ++wrong;
            continue;
        }
        if (!isEscaped || code < 0x80) continue;
        std::string expected;
        if (u_charType(static_cast<UChar32>(code)) == U_CONTROL_CHAR) {
            for (const char byte : text) {
                char form[8];
                // Without the cast a char that is signed would be widened with its sign, and C2
                // would print as FFFFFFC2.
                snprintf(form, sizeof form, "\\x%02X", static_cast<unsigned char>(byte));
                expected += form;
            }
        } else {
            char form[16];
            snprintf(form, sizeof form, "\\u{%04X}", static_cast<unsigned>(code));
            expected = form;
        }
        if (shown != expected) {
            ADD_FAILURE() << hex(code) << " is shown as " << ShownBytes(shown) << ", not " << ShownBytes(expected);
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(kovSetEscaped, StoresTheShownFormOfTheGivenBytes)
{
    static const struct {
        const char* text;
        int32 length;
        const char* shown;
    } cases[] = {
        {"a\nb", -1, "a\\nb"},
        {"plain", -1, "plain"},
        {"a\nb", 1, "a"},
        {"nul\0x", 5, "nul\\x00x"},
        {"\xe2\x80\xae" "cut", 2, "\\xE2\\x80"},
        {"", -1, ""},
        {nullptr, -1, ""},
    };
    for (const auto& c : cases) {
        // Filled beforehand, so that the empty cases show that the old content is replaced and not
        // kept or added to.
        kovString out("old");
        EXPECT_TRUE(kovSetEscaped(out, c.text, c.length));
        EXPECT_STREQ(out.c_str(), c.shown) << (c.text != nullptr ? c.text : "(null)") << " " << c.length;
    }
}

TEST(kovEscape, ReplacesATextByItsShownFormAndLeavesAPlainOneUncopied)
{
    kovString hostile("x\x1b[31my\xe2\x80\xae");
    EXPECT_TRUE(kovEscape(hostile));
    EXPECT_STREQ(hostile.c_str(), "x\\x1B[31my\\u{202E}");

    kovString plain("orders.*");
    // The address of the buffer, to tell an untouched string from one rewritten with equal text.
    const char* before = plain.c_str();
    EXPECT_TRUE(kovEscape(plain));
    // EXPECT_EQ on two const char* compares the addresses; the text is compared by the
    // EXPECT_STREQ after it.
    EXPECT_EQ(plain.c_str(), before);
    EXPECT_STREQ(plain.c_str(), "orders.*");
}
