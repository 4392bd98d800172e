#include <gtest/gtest.h>

#include <string>

#include "veskbase/Escape.h"

using veskcore::EscapeBusText;

TEST(EscapeBusText, WritesEachByteAsTheTerminalMayShowIt)
{
    using namespace std::string_literals;
    static const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"orders.new", "orders.new"},
        {"line\nbreak", "line\\nbreak"},
        {"tab\there", "tab\\there"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"delete\x7f", "delete\\x7F"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},                         // é passes
        {"\xe2\x82\xac", "\xe2\x82\xac"},                       // €
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},               // an emoji, four bytes
        {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},                      // C1 control CSI
        {"\xff", "\\xFF"},                                      // never in UTF-8
        {"\x80", "\\x80"},                                      // stray continuation byte
        {"\xc3", "\\xC3"},                                      // cut short at the end
        {"\xc3" "A", "\\xC3A"},                                 // cut short by ASCII
        {"\xc0\xaf", "\\xC0\\xAF"},                             // overlong '/'
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},                    // overlong, three bytes
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                    // UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},           // beyond U+10FFFF
        // Characters that hide text or reorder it, and their neighbours, which pass.
        {"a\xe2\x80\xae" "b", "a\\u{202E}b"},                   // right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},               // embeddings, pop, left-to-right override
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},               // isolates
        {"\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
         "\\u{200B}\\u{200C}\\u{200D}\\u{200E}\\u{200F}"},      // zero-width, direction marks
        {"\xe2\x81\xa0", "\\u{2060}"},                          // word joiner
        {"\xef\xbb\xbf" "x", "\\u{FEFF}x"},                     // byte order mark
        {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u{2028}two\\u{2029}"},  // line, paragraph separator
        {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf",
         "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf"},   // U+200A, U+2010, U+2027, U+202F
        {"\xe2\x81\x9f\xef\xbb\xbe", "\xe2\x81\x9f\xef\xbb\xbe"},  // U+205F (a space), U+FEFE (unassigned)
        // Invisible in a terminal, and ignorable by default: a function application (U+2061),
        // a reserved ignorable code point (U+2065), a deprecated format character (U+206A).
        {"\xe2\x81\xa1\xe2\x81\xa5\xe2\x81\xaa", "\\u{2061}\\u{2065}\\u{206A}"},
        {"\xf3\xa0\x81\x81\xf3\xa0\x81\xbf", "\\u{E0041}\\u{E007F}"},  // tag characters
        {"\xee\x80\x80\xef\xb7\x90", "\\u{E000}\\u{FDD0}"},             // private use, noncharacter
        {"\\u{202E}", "\\\\u{202E}"},                           // the escape's own form, sent as text
        {"\xe2\x80", "\\xE2\\x80"},                             // U+202E cut short
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeBusText(c.input), c.expected) << "input: " << EscapeBusText(c.input);
}

TEST(SetEscaped, StoresTheEscapedText)
{
    kovString out;
    ASSERT_TRUE(veskcore::SetEscaped(out, "a\nb"));
    EXPECT_STREQ(out.c_str(), "a\\nb");
}
