#include "veskbase/mqtt/MqttChannelName.h"

#include "veskbase/ChannelName.h"

namespace veskcore {

namespace {

// A topic is a string of at most 65535 bytes, and the presence topic holds the name between
// kMqttPublisherStatePrefix and the publisher's id.
constexpr size_t kMaxNameLength = 65000;

// The length of the well-formed UTF-8 character at the start of `text`, or 0.
size_t utf8Length(std::string_view text)
{
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    unsigned least = 0;
    unsigned code = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, least = 0x80, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, least = 0x800, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, least = 0x10000, code = lead & 0x07;
    else return 0;
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// The fault of the characters of `name` as MQTT takes them: well-formed UTF-8 without control
// characters (the broker refuses those too), or "".
std::string characterFault(std::string_view name)
{
    for (size_t at = 0; at < name.size();) {
        const size_t length = utf8Length(name.substr(at));
        if (length == 0) return "it is not well-formed UTF-8";
        const unsigned char lead = static_cast<unsigned char>(name[at]);
        const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0;
        if (lead < 0x20 || lead == 0x7F || c1) return "it contains a control character";
        at += length;
    }
    return "";
}

// The reason why `name` is no valid topic, or "" when it is one.
std::string findFault(std::string_view name, bool wildcardsAllowed)
{
    if (name.empty()) return "the name is empty";
    std::string fault = characterFault(name);
    if (!fault.empty()) return fault;
    if (!wildcardsAllowed) {
        if (name.find_first_of("+#") != std::string_view::npos) return "a wildcard ('+' or '#') cannot be published to";
        if (name[0] == '$') return "a topic starting with '$' is the broker's own";
        return "";
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view level = name.substr(start, last ? std::string_view::npos : slash - start);
        if (level == "#" && !last) return "'#' may only stand as the last level";
        if (level != "#" && level != "+" && level.find_first_of("+#") != std::string_view::npos)
            return "a wildcard must stand alone as a level";
        if (last) return "";
        start = slash + 1;
    }
}

}  // namespace

bool CheckMqttChannelName(std::string_view name, bool wildcardsAllowed, std::string& reason)
{
    return JudgeChannelName(name, kMaxNameLength, name.size() > kMaxNameLength ? "" : findFault(name, wildcardsAllowed),
                            reason);
}

}  // namespace veskcore
