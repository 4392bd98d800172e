#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "system/String.h"

namespace veskcore {

// Text that comes from the bus (channels, ids, header names and values, reply subjects,
// payloads, listed names) is shown only in escaped form, so that nothing a publisher sends can
// drive the user's terminal: a control character becomes \n, \t, \r or \xNN, a backslash \\,
// and every byte that is not part of well-formed UTF-8 \xNN. Well-formed multi-byte UTF-8
// passes unchanged, except the C1 controls (U+0080 to U+009F), whose bytes are escaped too,
// and the characters that hide text or change the order or the lines in which a terminal shows
// it: the bidirectional controls (U+202A to U+202E, U+2066 to U+2069), the zero-width and
// invisible characters (U+200B to U+200F, U+2060, U+FEFF) and the line and paragraph separators
// (U+2028, U+2029), each written as \u{XXXX} with four uppercase hex digits, such as \u{202E}.
std::string EscapeBusText(std::string_view text);

// Stores the escaped form of `text` in `out`; false, with the last error set, when memory runs out.
bool SetEscaped(kovString& out, std::string_view text);

}  // namespace veskcore
