#include "tools/publish/Settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "system/Output.h"
#include "system/Process.h"
#include "veskcore/Presence.h"

const char kSynopsis[] = "usage: vesk-publish [--count=N] [--rate=R] [--size=BYTES] [--id=PREFIX]\n"
                         "                    [--attr=Name:value ...] [--quiet] <channel> [<channel> ...]\n";
const char kOptions[] =
    "  --count=N       publish N events on each channel, then stop (default: until stopped;\n"
    "                  0: none, only the presence)\n"
    "  --rate=R        R events per second on each channel (default 1; 0: as fast as possible)\n"
    "  --size=BYTES    payloads of BYTES bytes (default: the text \"event\")\n"
    "  --id=PREFIX     event ids PREFIX<n>, n from 1 (default: \"<channel>-\")\n"
    "  --attr=Name:value  an attribute (header) on every event; may be repeated\n"
    "  --quiet         no summary line at the end\n"
    "The daemon is VESK_DAEMON (comma-separated URLs, default nats://127.0.0.1:4222),\n"
    "with VESK_CREDS (a credentials file) and VESK_TLS_CA (a CA bundle for tls://).\n";

namespace {

bool parseCount(const char* option, const kovString& value, long long* result)
{
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(value.c_str(), &end, 10);
    if (value.IsEmpty() || *end != '\0' || errno != 0 || parsed < 0) {
        kovSetLastError("--%s needs a whole number of 0 or more, not '%s'", option,
                        Printable(value.c_str()).c_str());
        return false;
    }
    *result = parsed;
    return true;
}

bool parseRate(const kovString& value, double* result)
{
    char* end = nullptr;
    double parsed = strtod(value.c_str(), &end);
    if (value.IsEmpty() || *end != '\0' || !std::isfinite(parsed) || parsed < 0) {
        kovSetLastError("--rate needs a number of events per second, 0 or more, not '%s'",
                        Printable(value.c_str()).c_str());
        return false;
    }
    *result = parsed;
    return true;
}

// Header names are printable ASCII without blanks or colons; values may hold anything but a
// line break, which would end the header early.
bool parseAttribute(const kovString& value, std::pair<std::string, std::string>* result)
{
    std::string text = value.c_str();
    size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    bool nameIsValid = colon != std::string::npos && !name.empty();
    for (unsigned char c : name) nameIsValid = nameIsValid && c > ' ' && c < 0x7f;
    if (!nameIsValid) {
        kovSetLastError("--attr needs Name:value with a name of printable characters, not '%s'",
                        Printable(text).c_str());
        return false;
    }
    std::string attribute = text.substr(colon + 1);
    if (attribute.find_first_of("\r\n") != std::string::npos) {
        kovSetLastError("the value of attribute '%s' holds a line break", name.c_str());
        return false;
    }
    *result = {name, attribute};
    return true;
}

// Why `name` is no literal subject that events may go to; null when it is one. The client
// library would publish "a b" as subject "a" with reply "b", so it is checked here.
const char* channelProblem(const std::string& name)
{
    if (name.empty()) return "it is empty";
    for (unsigned char c : name) {
        if (c <= ' ' || c == 0x7f) return "it holds a blank or a control character";
    }
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        std::string token = name.substr(start, dot == std::string::npos ? dot : dot - start);
        if (token.empty()) return "it has an empty token";
        if (token == "*" || token == ">") return "a channel to publish to cannot be a wildcard";
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (name.rfind(veskcore::kConventionPrefix, 0) == 0) return "_VESK. channels belong to the presence convention";
    return nullptr;
}

}  // namespace

std::string Printable(const std::string& text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

bool ParseCommandLine(kovStringArray& args, Settings* settings)
{
    kovString name;
    kovString value;
    while (kovNextOption(args, name, value)) {
        const char* option = name.c_str();
        bool ok = true;
        if (name.Compare("count") == 0) {
            ok = parseCount(option, value, &settings->count);
        } else if (name.Compare("rate") == 0) {
            ok = parseRate(value, &settings->rate);
        } else if (name.Compare("size") == 0) {
            ok = parseCount(option, value, &settings->size);
        } else if (name.Compare("id") == 0) {
            settings->hasIdPrefix = true;
            settings->idPrefix = value.c_str();
        } else if (name.Compare("attr") == 0) {
            settings->attributes.emplace_back();
            ok = parseAttribute(value, &settings->attributes.back());
        } else if (name.Compare("quiet") == 0 || name.Compare("help") == 0) {
            if (!value.IsEmpty()) {
                kovSetLastError("--%s takes no value", option);
                return false;
            }
            (name.Compare("quiet") == 0 ? settings->quiet : settings->help) = true;
        } else {
            kovSetLastError("unknown option --%s", Printable(option).c_str());
            return false;
        }
        if (!ok) return false;
    }
    if (settings->help) return true;
    for (uint32 i = 0; i < args.GetCount(); ++i) {
        std::string channel = args[i];
        if (const char* problem = channelProblem(channel)) {
            kovSetLastError("invalid channel name '%s': %s", Printable(channel).c_str(), problem);
            return false;
        }
        settings->channels.push_back(channel);
    }
    if (settings->channels.empty()) {
        kovSetLastError("no channel given");
        return false;
    }
    return true;
}
