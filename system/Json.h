#pragma once

#include <string>
#include <string_view>

// Writing JSON text (RFC 8259) from bytes that the program did not write itself. What these
// write is pure ASCII: every character outside printable ASCII, controls and DEL included,
// is a \uXXXX escape (a surrogate pair above U+FFFF), so that a line of it can neither be
// broken nor drive a terminal, and a JSON reader gets the original characters back.
// Safe on any thread.

// True when `bytes` is well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF, no sequence cut short.
bool kovIsUtf8(std::string_view bytes);

// Appends `text` as a JSON string, quotes included. A byte that is not part of well-formed
// UTF-8 becomes U+FFFD: for text that must be readable, not exact (use base64 for that).
void kovAppendJsonString(std::string& out, std::string_view text);

// Appends the standard base64 form of `bytes` (RFC 4648, with padding), without quotes.
void kovAppendBase64(std::string& out, std::string_view bytes);
