/*
 * Checks a channel name as a NATS subject and matches subjects against subscription patterns, both
 * token by token between the dots. A name is scanned for blanks and control characters before its
 * tokens are examined, and the fault found, if any, goes to JudgeChannelName, whose verdict is
 * returned. Matching reports no faults of its own, so it relies on a pattern that was checked
 * before.
 */
#include "veskbase/nats/NatsChannelName.h"

#include <string>

#include "veskbase/ChannelName.h"

namespace veskcore {

namespace {

// The daemon closes the connection of a client whose protocol line exceeds 4096 bytes
// (max_control_line), and a subscription's line holds the name behind "SUB _VESK.PUBSTATE.".
constexpr size_t kMaxNameLength = 4000;

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The reason why `name` is no valid subject, or "" when it is one.
std::string findFault(std::string_view name, bool wildcardsAllowed)
{
    if (name.empty()) return "the name is empty";
    for (unsigned char c : name) {
        if (isBlank(c)) return "it contains a blank";
        if (c < 0x20 || c == 0x7F) return "it contains a control character";
    }
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const bool last = dot == std::string_view::npos;
        // After a trailing dot `start` equals the size, which substr accepts: "a." gives the token
        // "a", then an empty one, and is refused.
        const std::string_view token = name.substr(start, last ? std::string_view::npos : dot - start);
        if (token.empty()) return "it has an empty token (a leading, trailing or double dot)";
        const bool wildcard = token == "*" || token == ">";
        if (wildcard && !wildcardsAllowed) return "a wildcard cannot be published to";
        if (token == ">" && !last) return "'>' may only stand as the last token";
        if (!wildcard && token.find_first_of("*>") != std::string_view::npos)
            return "a wildcard must stand alone as a token";
        if (last) return "";
        start = dot + 1;
    }
}

}  // namespace

bool CheckNatsChannelName(std::string_view name, bool wildcardsAllowed, std::string& reason)
{
    // A name over the limit is not scanned: it goes on with "" as its fault, beside the limit
    // itself.
    return JudgeChannelName(name, kMaxNameLength, name.size() > kMaxNameLength ? "" : findFault(name, wildcardsAllowed),
                            reason);
}

bool NatsChannelMatches(std::string_view pattern, std::string_view subject)
{
    for (;;) {
        const size_t patternDot = pattern.find('.');
        const std::string_view token = pattern.substr(0, patternDot);
        if (token == ">") return !subject.empty();
        const size_t subjectDot = subject.find('.');
        if (token != "*" && token != subject.substr(0, subjectDot)) return false;
        // Both sides must run out together: "a.*" hears "a.b", but "a.>" does not hear "a", whose
        // tokens end before ">" is reached.
        if (patternDot == std::string_view::npos || subjectDot == std::string_view::npos)
            return patternDot == std::string_view::npos && subjectDot == std::string_view::npos;
        pattern.remove_prefix(patternDot + 1);
        subject.remove_prefix(subjectDot + 1);
    }
}

}  // namespace veskcore
