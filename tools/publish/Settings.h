#pragma once

#include <string>
#include <utility>
#include <vector>

#include "system/StringArray.h"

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
    std::vector<std::string> channels;  // literal subjects, checked
};

extern const char kSynopsis[];
extern const char kOptions[];

// Reads the options and the channels from `args`; false, with the last error set, at the first
// one that is malformed, unknown or no literal subject.
bool ParseCommandLine(kovStringArray& args, Settings* settings);
