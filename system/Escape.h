#pragma once

#include <string>
#include <string_view>

#include "system/String.h"
#include "system/Types.h"

// The one rule by which a program shows text it did not write itself (names typed on its
// command line, text that came from the bus), so that no such text can drive the user's
// terminal or hide what it says:
// - a control character (general category Cc) becomes \n, \t or \r, or else \xNN for each of
//   its bytes: the C1 controls (U+0080 to U+009F) thus show their UTF-8 bytes, \xC2\x9B;
// - a backslash becomes \\, so that an escape in the text cannot pass for one of ours;
// - every byte that is not part of well-formed UTF-8 becomes \xNN;
// - a code point of general category Cf, Zl, Zp or Co (private use), a noncharacter, or a
//   default-ignorable code point becomes \u{XXXX}, with at least four uppercase hex digits
//   (\u{202E}, \u{E0041});
// - everything else passes unchanged.
// The classes are Unicode's own, as the ICU library that the runtime links knows them.
// Safe on any thread.

// True when `text` is shown as it is: the rule changes none of its bytes.
bool kovIsShownAsIs(std::string_view text);

// The shown form of `text`.
std::string kovEscapedText(std::string_view text);

// Sets `out` to the shown form of `length` bytes of `text` (-1: up to its terminator).
// False, leaving `out` unchanged, when memory runs out.
bool kovSetEscaped(kovString& out, const char* text, int32 length = -1);

// Replaces `text` by its shown form; a text shown as it is stays as it is, without a copy.
// False, leaving `text` unchanged, when memory runs out.
bool kovEscape(kovString& text);
