/*
 * Checks the text encoders that append to a string: UTF-8 validation, JSON string literals and
 * Base64. Valid text is judged by a round trip through nlohmann::json, while malformed bytes and
 * Base64 are compared with exact expected output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "system/Json.h"

using namespace std::string_literals;

TEST(Json, TellsWellFormedUtf8FromEveryKindOfMalformedSequence)
{
    static const struct {
        // A std::string carries its own length, so the case with an embedded NUL, built with the s
        // suffix, reaches the check whole.
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"nul\0inside"s, true},
        {"\x80", false},              // a stray continuation byte
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short at the end
        {"\xE2\x82x", false},         // cut short before ASCII
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kovIsUtf8(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
}

TEST(Json, WritesPureAsciiThatAJsonReaderTurnsBackIntoTheSameText)
{
    // The C1 literal is split before 31m because a hex escape takes in every hex digit that
    // follows it.
    const std::string texts[] = {
        "",
        "quote \" backslash \\ slash /",
        "line\nbreak\rcarriage\ttab\x1B[31mred\x7F del",
        "nul\0byte"s,
        "C1 \xC2\x9B" "31m, bidi \xE2\x80\xAE, line separator \xE2\x80\xA8",
        "astral \xF0\x9F\x98\x80 and \xF3\xA0\x80\x81",
    };
    for (const std::string& text : texts) {
        std::string json;
        kovAppendJsonString(json, text);
        // The unsigned type makes bytes from 0x80 up compare as large values. The range also
        // excludes 0x7F, so the DEL in the texts has to be written as an escape.
        for (unsigned char c : json) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << json;
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text) << json;
    }
}

TEST(Json, ReplacesEachByteOfMalformedUtf8ByTheReplacementCharacter)
{
    std::string json;
    kovAppendJsonString(json, "a\xFF\xC0z");
    EXPECT_EQ(json, "\"a\\ufffd\\ufffdz\"");
}

TEST(Json, WritesStandardBase64WithPadding)
{
    // The inputs cover each remainder of a length divided by three: foob is one full group plus
    // one byte, which gives two characters and two padding signs.
    static const struct {
        std::string bytes;
        const char* base64;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"\xFF\xFE\x00\x80"s, "//4AgA=="},
    };
    for (const auto& c : cases) {
        std::string out;
        kovAppendBase64(out, c.bytes);
        EXPECT_EQ(out, c.base64);
    }
}
