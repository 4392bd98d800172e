#include <gtest/gtest.h>

#include <string>

#include "veskcore/Escape.h"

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
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeBusText(c.input), c.expected) << "input: " << EscapeBusText(c.input);
}

TEST(SetEscaped, StoresTheEscapedText)
{
    kovString out;
    ASSERT_TRUE(veskcore::SetEscaped(out, "a\nb"));
    EXPECT_STREQ(out.c_str(), "a\\nb");
}
