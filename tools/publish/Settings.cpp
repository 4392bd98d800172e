/*
 * Turns the command line into Settings, and derives from them the payload and the id prefix of a
 * channel. ParseCommandLine consumes the options first and takes what is left in `args` as
 * channels, checked by the rules of the chosen bus. The first bad value sets the last error and
 * ends the parsing with `settings` partly filled, so they are usable only after a true result.
 */
#include "tools/publish/Settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "system/Output.h"
#include "system/Process.h"
#include "tools/publish/Bus.h"
#include "veskbase/Escape.h"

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
    "The daemon is VESK_DAEMON (comma-separated URLs, default NATS_URL, else nats://127.0.0.1:4222),\n"
    "with VESK_CREDS (a credentials file) and VESK_TLS_CA (a CA bundle for tls://).\n";

namespace {

bool parseCount(const char* option, const kovString& value, long long* result)
{
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would make a
    // good number look bad.
    errno = 0;
    long long parsed = strtoll(value.c_str(), &end, 10);
    // An empty value needs its own test, because `end` then already points at the terminator. In
    // "12x" it points at the x, which refuses the value.
    if (value.IsEmpty() || *end != '\0' || errno != 0 || parsed < 0) {
        kovSetLastError("--%s needs a whole number of 0 or more, not '%s'", option,
                        veskcore::EscapeBusText(value.c_str()).c_str());
        return false;
    }
    *result = parsed;
    return true;
}

bool parseRate(const kovString& value, double* result)
{
    char* end = nullptr;
    double parsed = strtod(value.c_str(), &end);
    // strtod also accepts "nan" and "inf", and turns "1e999" into infinity; isfinite refuses all
    // three, and NaN would slip past the comparison with 0. Fractions are fine: 0.5 is one event
    // every two seconds.
    if (value.IsEmpty() || *end != '\0' || !std::isfinite(parsed) || parsed < 0) {
        kovSetLastError("--rate needs a number of events per second, 0 or more, not '%s'",
                        veskcore::EscapeBusText(value.c_str()).c_str());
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
    // Only the first colon splits, so "Trace:a:b" gives the name "Trace" and the value "a:b".
    // Without a colon the whole text becomes the name, and the test on npos refuses it.
    size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    bool nameIsValid = colon != std::string::npos && !name.empty();
    for (unsigned char c : name) nameIsValid = nameIsValid && c > ' ' && c < 0x7f;
    if (!nameIsValid) {
        kovSetLastError("--attr needs Name:value with a name of printable characters, not '%s'",
                        veskcore::EscapeBusText(text).c_str());
        return false;
    }
    std::string attribute = text.substr(colon + 1);
    if (attribute.find_first_of("\r\n") != std::string::npos) {
        kovSetLastError("the value of attribute '%s' holds a line break", veskcore::EscapeBusText(name).c_str());
        return false;
    }
    *result = {name, attribute};
    return true;
}

}  // namespace

bool ParseCommandLine(kovStringArray& args, veskcore::Bus bus, Settings* settings)
{
    kovString name;
    kovString value;
    // A repeated option overwrites its earlier value, except --attr, which adds an attribute each
    // time and keeps their order.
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
            kovSetLastError("unknown option --%s", veskcore::EscapeBusText(option).c_str());
            return false;
        }
        if (!ok) return false;
    }
    // Help needs no channel, so it returns before the channel checks; a bad option anywhere among
    // the options has still failed by now.
    if (settings->help) return true;
    for (uint32 i = 0; i < args.GetCount(); ++i) {
        std::string channel = args[i];
        // One refused channel fails the whole command line. A channel named twice passes and is
        // listed twice.
        if (!CheckChannelToPublish(bus, channel)) return false;
        settings->channels.push_back(channel);
    }
    if (settings->channels.empty()) {
        kovSetLastError("no channel given");
        return false;
    }
    return true;
}

std::string EventPayload(const Settings& settings)
{
    std::string payload = "event";
    // Cuts or pads the text to the size asked for: 3 gives "eve", 8 gives "event..." and 0 an
    // empty payload. A negative size, which --size cannot set, leaves "event" as it is.
    if (settings.size >= 0) payload.resize(static_cast<size_t>(settings.size), '.');
    return payload;
}

std::string IdPrefix(const Settings& settings, const std::string& channel)
{
    // The flag tells an empty prefix given on purpose from no prefix at all: event 3 on channel
    // "a" gets the id "3" in the first case and "a-3" in the second.
    return settings.hasIdPrefix ? settings.idPrefix : channel + "-";
}
