#pragma once

#include <string>
#include <utility>
#include <vector>

#include "system/StringArray.h"
#include "veskbase/DaemonUrl.h"

// What the command line asks vesk-publish to do.
struct Settings {
    long long count = -1;  // events per channel; -1: until stopped
    double rate = 1;       // events per second on each channel; 0: as fast as possible
    long long size = -1;   // payload bytes; -1: the bare text
    bool hasIdPrefix = false;
    std::string idPrefix;                                         // with hasIdPrefix; else "<channel>-"
    std::vector<std::pair<std::string, std::string>> attributes;  // header name and value
    bool quiet = false;
    bool help = false;
    std::vector<std::string> channels;  // checked for the bus
};

extern const char kSynopsis[];
extern const char kOptions[];

// Reads the options and the channels from `args`; false, with the last error set, at the first
// one that is malformed, unknown or no channel to publish to on `bus`.
bool ParseCommandLine(kovStringArray& args, veskcore::Bus bus, Settings* settings);

// The payload of every event: the text "event", cut or padded with dots to --size.
std::string EventPayload(const Settings& settings);

// What the ids of `channel`'s events start with.
std::string IdPrefix(const Settings& settings, const std::string& channel);
