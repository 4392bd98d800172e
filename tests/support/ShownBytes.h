#pragma once

#include <string>

// Whether ShownBytes keeps a text's line ends, so that a failure message of many lines reads as
// lines, or shows them as the byte they are.
enum class LineEnds { InHex, Kept };

// The bytes of `text` for a failure message: printable ASCII as it is, every other byte as <XX>
// in hex. The escaping under test cannot be trusted to say what it wrote, nor the terminal
// that shows the message.
inline std::string ShownBytes(const std::string& text, LineEnds lineEnds = LineEnds::InHex)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte < 0x7F) || (byte == '\n' && lineEnds == LineEnds::Kept)) {
            out += c;
        } else {
            out += {'<', digits[byte >> 4], digits[byte & 0xF], '>'};
        }
    }
    return out;
}
