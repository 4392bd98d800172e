#pragma once

// Running the real vesk-watch and vesk-publish against a real nats-server.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NatsServer.h"

// Whether this build runs under a sanitizer, whose allocator keeps memory of its own (shadow,
// quarantine): memory figures mean little there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline std::vector<std::string> DaemonEnv(const NatsServer& server)
{
    return {"VESK_DAEMON=" + server.Url()};
}

inline std::vector<std::string> WatchArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{VESK_WATCH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline std::vector<std::string> PublishArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{VESK_PUBLISH_BINARY, "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// True once `done` holds, polled until `seconds` have passed.
inline bool WaitUntil(const std::function<bool()>& done, double seconds = 10)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The count in a line about lost events ("lost" and then a number); -1 when it is no such line.
inline long long LostCount(const std::string& line)
{
    const size_t lost = line.find("lost");
    if (lost == std::string::npos) return -1;
    const size_t digits = line.find_first_of("0123456789", lost);
    if (digits == std::string::npos) return -1;
    return std::stoll(line.substr(digits, line.find_first_not_of("0123456789", digits) - digits));
}

// The connection reports of `channel`, in their order.
inline std::vector<std::string> ConnectionReports(const std::string& out, const std::string& channel)
{
    std::vector<std::string> reports;
    const std::string prefix = "<" + channel + "> CONNECTION STATE: ";
    for (const std::string& line : Lines(out)) {
        if (line.rfind(prefix, 0) == 0) reports.push_back(line.substr(prefix.size()));
    }
    return reports;
}

// What the line that a second termination signal leaves on standard error counts: the events
// and the state reports that it skipped. Both -1 when `line` is no such line.
struct SkippedReports {
    long long events = -1;
    long long stateReports = -1;
};
inline SkippedReports SkippedAtTheSecondSignal(const std::string& line)
{
    const std::string opening = "vesk-watch: skipped ";
    const std::string closing = " at the second termination signal";
    if (line.rfind(opening, 0) != 0 || line.size() < opening.size() + closing.size() ||
        line.compare(line.size() - closing.size(), closing.size(), closing) != 0)
        return {};
    std::string rest = line.substr(opening.size(), line.size() - opening.size() - closing.size());
    // The count at the front of `rest`, taken off it; -1 when there is none.
    const auto count = [&rest]() -> long long {
        const size_t digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos) return -1;
        const long long n = std::stoll(rest.substr(0, digits));
        rest.erase(0, digits);
        return n;
    };
    const auto plural = [](long long n) { return n == 1 ? "" : "s"; };
    const long long first = count();
    if (first < 0) return {};
    if (rest == std::string(" waiting event") + plural(first)) return {first, 0};
    if (rest == std::string(" waiting state report") + plural(first)) return {0, first};
    const std::string events = std::string(" waiting event") + plural(first) + " and ";
    if (rest.rfind(events, 0) != 0) return {};
    rest.erase(0, events.size());
    const long long second = count();
    if (second < 0 || rest != std::string(" state report") + plural(second)) return {};
    return {first, second};
}
