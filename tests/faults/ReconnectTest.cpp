// The daemon failing under a running vesk-watch, and the watcher ending or holding its memory
// while events come in at full speed: a kill in the middle of a stream, credentials refused for
// a while, a daemon that stops answering, a termination signal during a stream, a flood into a
// slow reader.
//
// Every case repeats its fault many times: the failures it guards against showed in a few runs
// out of ten, or out of a thousand. A run that fails is reported with its number and the test
// goes on, up to a few failed runs where each failure costs a long deadline.
//
// Built twice: the exit race over plain TCP alone, for the thread sanitizer build, which runs
// only the concurrency tests (VESK_CONCURRENCY_CASES_ONLY), and every other case.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/TempDir.h"
#include "tests/watch/WatchE2E.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kClosing = "Termination signal detected.  Revoking subscriptions\nDone\n";

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The last `count` lines of `text`, for failure messages about long outputs.
std::string Tail(const std::string& text, size_t count = 20)
{
    size_t at = text.size();
    for (size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos || at == 0 ? text : "...\n" + text.substr(at + 1);
}

// What a sanitizer or the runtime writes when it finds a fault in the process.
bool ReportsAFault(const std::string& err)
{
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// Starts vesk-watch on `channel` `runs` times while one publisher streams events there as fast
// as it can, and ends each run with SIGTERM soon after its first event: at once or up to 20 ms
// later, a different moment each run. Every run must end by itself, with exit code 0 and its
// closing lines. Prints how the runs ended.
//
// Three watchers run at once: in the thread sanitizer build most of a run is the watcher's
// start and end, which then overlap.
void ExpectEveryExitDuringAStreamClean(const std::vector<std::string>& env, const std::string& channel, int runs)
{
    static const int kDelaysMicroseconds[] = {0, 50, 200, 500, 1000, 2000, 5000, 10000, 20000};
    constexpr int kAtOnce = 3;
    const Clock::time_point start = Clock::now();
    ChildProcess stream(PublishArgs({"--rate=0", channel}), env);
    std::map<int, int> exitCodes;  // exit code (-1: did not end) -> runs
    for (int first = 1; first <= runs && stream.Wait(0) == -1; first += kAtOnce) {
        std::vector<std::unique_ptr<ChildProcess>> watchers;
        for (int run = first; run < first + kAtOnce && run <= runs; ++run)
            watchers.push_back(std::make_unique<ChildProcess>(WatchArgs({channel}), env));
        // Each watcher's signal is due its own delay after its own first event.
        std::vector<Clock::time_point> due(watchers.size(), Clock::time_point::max());
        size_t signalled = 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (signalled < watchers.size() && Clock::now() < deadline) {
            for (size_t i = 0; i < watchers.size(); ++i) {
                const int run = first + static_cast<int>(i);
                if (due[i] == Clock::time_point::max() && watchers[i]->WaitForStdout("<" + channel + "> EVENT: ", 0)) {
                    due[i] = Clock::now() + std::chrono::microseconds(
                                                kDelaysMicroseconds[run % std::size(kDelaysMicroseconds)]);
                }
                if (due[i] != Clock::time_point::min() && Clock::now() >= due[i]) {
                    watchers[i]->Signal(SIGTERM);
                    due[i] = Clock::time_point::min();
                    ++signalled;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));  // the clock's step for the due signals
        }
        for (size_t i = 0; i < watchers.size(); ++i) {
            if (due[i] != Clock::time_point::min()) {
                ADD_FAILURE() << "run " << first + i << ": no event within 30 s\n" << Tail(watchers[i]->Stdout())
                              << watchers[i]->Stderr() << "\nthe stream's publisher: " << stream.Stderr();
                watchers[i]->Signal(SIGTERM);
            }
        }
        for (size_t i = 0; i < watchers.size(); ++i) {
            ChildProcess& watch = *watchers[i];
            const int run = first + static_cast<int>(i);
            const int code = watch.Wait(30);
            ++exitCodes[code];
            const std::string out = watch.Stdout();
            const std::string err = watch.Stderr();
            EXPECT_EQ(code, 0) << "run " << run
                               << (code > 128 ? ": killed by signal " + std::to_string(code - 128) : "") << "\n"
                               << Tail(out, 5) << err;
            if (code != 0) continue;  // a watcher still running is killed with its ChildProcess
            EXPECT_TRUE(EndsWith(out, "\n" + kClosing)) << "run " << run << "\n" << Tail(out, 5);
            EXPECT_FALSE(ReportsAFault(err)) << "run " << run << "\n" << err;
        }
    }
    stream.Signal(SIGTERM);
    EXPECT_EQ(stream.Wait(30), 0) << "the stream's publisher: " << stream.Stderr();

    std::ostringstream summary;
    for (const auto& [code, count] : exitCodes) summary << " " << count << " x exit " << code;
    std::printf("%d runs in %.1f s:%s\n", runs, SecondsSince(start), summary.str().c_str());
    ::testing::Test::RecordProperty("exit_codes", summary.str());
}

#ifdef VESK_CONCURRENCY_CASES_ONLY

// The connector's teardown and the client library's reader thread both touch the socket while
// events arrive: the thread sanitizer build watches them.
TEST(ExitDuringStream, EveryExitDuringAStreamOverTcpIsClean)
{
    // The report came in about one run of 150: 300 runs show it eight times out of ten. A run
    // takes about a third of a second in the thread sanitizer build.
    constexpr int kRuns = 300;
    NatsServer server;
    ExpectEveryExitDuringAStreamClean(DaemonEnv(server), "race", kRuns);
}

#else  // every other case

// The failures recorded so far in the running test: a run failed when its own calls added any.
int FailuresSoFar()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

bool IsNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text[0] != '0';
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unknown.
long StatusKilobytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// vesk-watch with its standard output going to a file, so that a stream at full speed costs
// the test nothing while it runs; the test reads the file when it looks, from where it last
// looked.
class FileWatcher {
public:
    FileWatcher(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env)
        : m_path(path), m_process(shellArgs(path, args), env)
    {
    }

    // True once `text` stands in the output after what the previous wait found, within
    // `seconds`.
    bool WaitForStdout(const std::string& text, double seconds = 10)
    {
        size_t from = m_found;
        return WaitUntil([&] {
            readMore();
            const size_t at = m_out.find(text, from);
            if (at == std::string::npos) {
                if (m_out.size() > from + text.size()) from = m_out.size() - text.size();
                return false;
            }
            m_found = at + text.size();
            return true;
        }, seconds);
    }

    const std::string& Stdout()
    {
        readMore();
        return m_out;
    }
    std::string Stderr() const { return m_process.Stderr(); }
    void Signal(int signal) { m_process.Signal(signal); }
    int Wait(double seconds) { return m_process.Wait(seconds); }

private:
    // The shell becomes the watcher (exec keeps the process id) with its output in the file.
    static std::vector<std::string> shellArgs(const std::string& path, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >\"$0\"", path, VESK_WATCH_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    void readMore()
    {
        std::ifstream file(m_path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(m_out.size()));
        std::ostringstream more;
        more << file.rdbuf();
        m_out += more.str();
    }

    std::string m_path;
    ChildProcess m_process;
    std::string m_out;
    size_t m_found = 0;
};

// What a watcher of one channel with --attrs reported between its subscription and its closing
// lines, where every event is vesk-publish's: the Vesk-Event-Id, Vesk-Publisher and Vesk-Sequence
// headers and the payload "event".
struct AttributeStream {
    std::vector<std::string> connectionReports;
    uint64_t lost = 0;  // what its LOST lines told: a stream at full speed may outrun the output
    std::map<std::string, std::vector<long long>> numbers;  // by id prefix, in the order printed
    size_t malformed = 0;  // reports that are none of the stream's: a line, or an event with its attributes
    std::string firstMalformed;  // the first few, with their neighbours
};

AttributeStream ReadAttributeStream(const std::string& out, const std::string& channel,
                                    const std::vector<std::string>& idPrefixes)
{
    AttributeStream stream;
    const std::string event = "<" + channel + "> EVENT: channel='" + channel + "' event-id='";
    const std::string connection = "<" + channel + "> CONNECTION STATE: ";
    const std::string publisher = "<" + channel + "> PUBLISHER STATE: ";
    const std::string lost = "<" + channel + "> LOST: ";
    const std::vector<std::string> lines = Lines(out);
    size_t i = 0;
    while (i < lines.size() && lines[i] != "Subscriptions done, processing events") ++i;
    auto noteMalformed = [&](size_t at) {
        if (++stream.malformed > 5) return;
        stream.firstMalformed += "line " + std::to_string(at + 1) + ":\n";
        for (size_t j = at > 2 ? at - 2 : 0; j < std::min(lines.size(), at + 3); ++j)
            stream.firstMalformed += (j == at ? "> " : "  ") + lines[j] + "\n";
    };
    for (++i; i < lines.size() && lines[i] != "Termination signal detected.  Revoking subscriptions"; ++i) {
        const std::string& line = lines[i];
        if (line.rfind(connection, 0) == 0) {
            stream.connectionReports.push_back(line.substr(connection.size()));
            continue;
        }
        if (line == publisher + "Connected" || line == publisher + "NOT CONNECTED") continue;
        if (line.rfind(lost, 0) == 0 && line.ends_with(" events") &&
            IsNumber(line.substr(lost.size(), line.size() - lost.size() - 7))) {
            stream.lost += std::stoull(line.substr(lost.size()));
            continue;
        }
        if (line.rfind(event, 0) != 0 || line.back() != '\'') {
            noteMalformed(i);
            continue;
        }
        const std::string id = line.substr(event.size(), line.size() - event.size() - 1);
        const std::string* prefix = nullptr;
        for (const std::string& p : idPrefixes) {
            if (id.rfind(p, 0) == 0 && IsNumber(id.substr(p.size()))) prefix = &p;
        }
        // The numbering headers: the publisher's id, and its number, which is the id's.
        if (prefix == nullptr || i + 4 >= lines.size() || lines[i + 1] != "-->> Vesk-Event-Id: " + id ||
            lines[i + 2].rfind("-->> Vesk-Publisher: ", 0) != 0 ||
            lines[i + 3] != "-->> Vesk-Sequence: " + id.substr(prefix->size()) || lines[i + 4] != "-->> data: event") {
            noteMalformed(i);  // with its attribute lines, whatever they are
            while (i + 1 < lines.size() && lines[i + 1].rfind("-->> ", 0) == 0) ++i;
            continue;
        }
        stream.numbers[*prefix].push_back(std::stoll(id.substr(prefix->size())));
        i += 4;
    }
    return stream;
}

// The first place where `numbers` is not 1, 2, ..., `count`; "" when it is.
std::string DepartureFromOneTo(const std::vector<long long>& numbers, long long count)
{
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] != static_cast<long long>(i) + 1)
            return "number " + std::to_string(numbers[i]) + " where " + std::to_string(i + 1) + " was due";
    }
    if (static_cast<long long>(numbers.size()) != count)
        return std::to_string(numbers.size()) + " of " + std::to_string(count);
    return "";
}

// One run of the kill: a watcher, a stream at full speed, the daemon killed in the middle of it
// and started again on its port, 1,000 events once the watcher is back, then SIGTERM.
void KillTheDaemonMidStream(NatsServer& server, const std::string& outPath, int run)
{
    FileWatcher watch(outPath, {"--attrs", "p"}, DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("'p' ... Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
    ChildProcess stream(PublishArgs({"--rate=0", "--id=p:", "p"}), DaemonEnv(server));
    ASSERT_TRUE(watch.WaitForStdout("<p> EVENT: ", 15)) << stream.Stderr();
    // Late enough that events wait in the watcher and in the daemon for it when the daemon dies
    // (a kill within the stream's first tenth of a second seldom found a fault); a different
    // moment each run.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + run % 5 * 100));
    server.Kill();
    // The stream ends with the daemon: its publisher would only wait for its own reconnection
    // to give up.
    stream.Signal(SIGKILL);
    server.Restart();
    stream.Wait();

    const bool reconnected = watch.WaitForStdout("<p> CONNECTION STATE: Connected\n", 15);
    EXPECT_TRUE(reconnected) << "no reconnection within 15 s\n" << Tail(watch.Stdout()) << watch.Stderr();
    if (reconnected) {
        ChildProcess after(PublishArgs({"--count=1000", "--rate=2000", "--id=after:", "p"}), DaemonEnv(server));
        EXPECT_EQ(after.Wait(30), 0) << after.Stderr();
        EXPECT_TRUE(watch.WaitForStdout("event-id='after:1000'\n", 15)) << Tail(watch.Stdout()) << watch.Stderr();
    }
    watch.Signal(SIGTERM);
    const int code = watch.Wait(30);
    const std::string& out = watch.Stdout();
    ASSERT_EQ(code, 0) << Tail(out) << watch.Stderr();
    EXPECT_TRUE(EndsWith(out, "\n" + kClosing)) << Tail(out);
    EXPECT_FALSE(ReportsAFault(watch.Stderr())) << watch.Stderr();

    const AttributeStream reported = ReadAttributeStream(out, "p", {"p:", "after:"});
    EXPECT_EQ(reported.malformed, 0u) << "reports that are no event of the publishers:\n" << reported.firstMalformed;
    EXPECT_EQ(reported.connectionReports, (std::vector<std::string>{"NOT CONNECTED", "Connected"}))
        << reported.connectionReports.size() << " connection reports for one kill";
    auto numbers = reported.numbers;
    EXPECT_EQ(DepartureFromOneTo(numbers["after:"], 1000), "") << "the events published after the reconnection";
    const std::vector<long long>& streamed = numbers["p:"];
    for (size_t i = 1; i < streamed.size(); ++i) {
        ASSERT_LT(streamed[i - 1], streamed[i]) << "the stream's events out of order at its " << i + 1 << "th report";
    }
}

TEST(DaemonKill, AKillMidStreamIsOneReconnectionAfterWhichNoEventIsLostOrGarbled)
{
    constexpr int kRuns = 30;
    constexpr int kFailedRunsShown = 3;  // each costs up to a minute of deadlines
    NatsServer server;
    TempDir dir;
    const Clock::time_point start = Clock::now();
    int run = 0;
    int failedRuns = 0;
    while (run < kRuns && failedRuns < kFailedRunsShown) {
        ++run;
        SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(kRuns));
        const int failures = FailuresSoFar();
        KillTheDaemonMidStream(server, dir.Path() + "/watch-" + std::to_string(run) + ".out", run);
        failedRuns += FailuresSoFar() > failures;
        std::filesystem::remove(dir.Path() + "/watch-" + std::to_string(run) + ".out");
    }
    std::printf("%d runs in %.1f s, %d failed\n", run, SecondsSince(start), failedRuns);
}

// The daemon comes back with another password for a while: the client library gives a
// connection up after two refusals, the watcher must not.
TEST(DaemonCredentials, RefusedForAWhileTheWatcherKeepsTryingSaysWhyOnceAndCarriesOn)
{
    const std::string right = "right-Pw7q2";
    const std::string wrong = "wrong-Pw3k9";
    auto config = [](const std::string& password) {
        return "authorization {\n  user: watcher\n  password: \"" + password + "\"\n}\n";
    };
    NatsServer server(config(right));
    const std::vector<std::string> env{"VESK_DAEMON=nats://watcher:" + right + "@127.0.0.1:" +
                                       std::to_string(server.Port())};
    ChildProcess watch(WatchArgs({"guarded"}), env);
    ASSERT_TRUE(watch.WaitForStdout("<guarded> PUBLISHER STATE: NOT CONNECTED\n")) << watch.Stdout() << watch.Stderr();

    const size_t refusedBefore = CountOf(server.Log(), "authentication error");
    server.Restart(config(wrong));
    const Clock::time_point wrongSince = Clock::now();
    EXPECT_TRUE(watch.WaitForStdout("<guarded> CONNECTION STATE: NOT CONNECTED\n")) << watch.Stdout();
    // More refusals than the library takes before it gives a connection up, over some seconds.
    size_t refused = 0;
    EXPECT_TRUE(WaitUntil([&] {
        refused = CountOf(server.Log(), "authentication error") - refusedBefore;
        return refused >= 3 && SecondsSince(wrongSince) >= 3;
    }, 30)) << "the watcher stopped trying after " << refused << " refused attempts";
    std::printf("%zu attempts refused in %.1f s\n", refused, SecondsSince(wrongSince));

    server.Restart(config(right));
    ASSERT_TRUE(watch.WaitForStdout("<guarded> CONNECTION STATE: Connected\n", 30))
        << "not connected 30 s after the password was right again\n" << watch.Stdout() << watch.Stderr();
    ChildProcess publisher(PublishArgs({"--count=3", "--rate=0", "--id=g:", "guarded"}), env);
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Stderr();
    EXPECT_TRUE(watch.WaitForStdout("<guarded> EVENT: channel='guarded' event-id='g:3'\n")) << watch.Stdout();
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(), 0) << watch.Stderr();

    const std::string out = watch.Stdout();
    const std::string err = watch.Stderr();
    EXPECT_EQ(ConnectionReports(out, "guarded"), (std::vector<std::string>{"NOT CONNECTED", "Connected"})) << out;
    EXPECT_EQ(CountOf(out, "<guarded> EVENT: "), 3u) << out;
    EXPECT_TRUE(EndsWith(out, "\n" + kClosing)) << out;
    EXPECT_EQ(CountOf(err, "Authorization Violation"), 1u) << "the cause, said once for the whole outage:\n" << err;
    for (const std::string& password : {right, wrong}) {
        EXPECT_EQ(err.find(password), std::string::npos) << err;
        EXPECT_EQ(out.find(password), std::string::npos) << out;
    }
}

// A daemon that takes connections and reads nothing (stopped with SIGSTOP) while the watcher
// subscribes ten thousand names: a termination signal must still end the watcher soon, however
// the names after the freeze end.
TEST(FrozenDaemon, ATerminationSignalEndsTheWatcherSoonWhileItsDaemonAnswersNothing)
{
    constexpr int kNames = 10000;
    static const double kSignalDelays[] = {0, 0.2, 1, 2.5, 5};  // seconds from the freeze to SIGTERM
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back('n' + std::to_string(i));
    NatsServer server;
    for (double delay : kSignalDelays) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delay) + " s after the freeze");
        ChildProcess watch(WatchArgs(names), DaemonEnv(server));
        ASSERT_TRUE(watch.WaitForStdout("'n2' ... Registering sink... OK\n")) << watch.Stdout() << watch.Stderr();
        server.Pause();
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));  // the freeze's length, on purpose
        const Clock::time_point signalled = Clock::now();
        watch.Signal(SIGTERM);
        const int code = watch.Wait(30);
        const double seconds = SecondsSince(signalled);
        server.Resume();
        const std::string out = watch.Stdout();
        ASSERT_NE(code, -1) << "still running 30 s after SIGTERM\n" << Tail(out, 5) << Tail(watch.Stderr(), 5);
        EXPECT_EQ(code, 0) << Tail(out, 5) << Tail(watch.Stderr(), 5);
        EXPECT_TRUE(EndsWith(out, "\nDone\n")) << Tail(out, 5);
        const size_t subscribed = CountOf(out, "' ... Registering sink... OK\n");
        const size_t failed = CountOf(out, "' ... FAILED\n");
        if (failed > 0) {
            EXPECT_FALSE(watch.Stderr().empty()) << failed << " names FAILED without a reason";
        }
        std::printf("SIGTERM %.1f s after the freeze: ended after %.1f s; %zu names subscribed, %zu failed\n", delay,
                    seconds, subscribed, failed);
    }
}

// A self-signed certificate for 127.0.0.1, server.pem and server.key in `dir`, that is its
// own authority; false, with a test failure, when openssl fails.
bool MakeSelfSignedCertificate(const TempDir& dir)
{
    const RunResult r = RunProgram({"/bin/sh", "-c",
                                    "cd \"$0\" && exec openssl req -x509 -newkey ec"
                                    " -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
                                    " -out server.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1",
                                    dir.Path()});
    EXPECT_EQ(r.exitCode, 0) << "openssl: " << r.err;
    return r.exitCode == 0;
}

// The TLS layer under the client library holds its own state of the socket: a teardown while
// the library's reader is inside a read must not free it from under the reader.
TEST(ExitDuringStream, EveryExitDuringAStreamOverTlsIsClean)
{
    // The crash came in one run of 400 to 2,000 here; 1,800 runs take under a minute. It never
    // came in the address sanitizer build, whose runs take three times as long: there the runs
    // check the teardown for memory errors.
    constexpr int kRuns = kSanitized ? 600 : 1800;
    TempDir dir;
    ASSERT_TRUE(MakeSelfSignedCertificate(dir));
    NatsServer server("tls {\n  cert_file: \"" + dir.Path() + "/server.pem\"\n  key_file: \"" + dir.Path() +
                      "/server.key\"\n}\n");
    ExpectEveryExitDuringAStreamClean(
        {"VESK_DAEMON=tls://127.0.0.1:" + std::to_string(server.Port()), "VESK_TLS_CA=" + dir.Path() + "/server.pem"},
        "secure", kRuns);
}

// How the events of one channel of a wildcard came out: vesk-publish numbers them per channel.
struct ChannelEvents {
    long long printed = 0;
    long long last = 0;  // the highest number printed
    std::string disorder;
};

// Four publishers at full speed into a watcher whose output is read at about 20,000 lines a
// second, far below what arrives: the watcher holds no more than its backlog limit lets it,
// and every event that it drops is counted on standard error.
TEST(BacklogLimit, AFloodIntoASlowReaderStaysWithinTheLimitAndEveryLossIsReported)
{
    constexpr int kLinesPerSecond = 20000;
    constexpr double kSeconds = 10;
    // 32 MiB of events, and the program, its libraries, its threads and the pipe's writes. The
    // address sanitizer keeps memory of its own (shadow, quarantine: near 800 MiB here), so
    // there only a runaway counts.
    constexpr long kPeakKilobytes = 96 * 1024;
    // Where the test stops the watcher, rather than wait for the machine's memory to run out.
    constexpr long kRunawayKilobytes = (kSanitized ? 2048 : 2 * 96) * 1024;
    const std::vector<std::string> channels{"load.a", "load.b", "load.c", "load.d"};

    NatsServer server;
    ChildProcess watch(WatchArgs({"load.*"}), {"VESK_DAEMON=" + server.Url(), "VESK_MAX_BACKLOG=32M"},
                       ChildProcess::StdoutPipe::Held);
    ASSERT_TRUE(watch.ReadUntil("Subscriptions done, processing events\n")) << watch.Output() << watch.Stderr();
    std::vector<std::unique_ptr<ChildProcess>> publishers;
    for (const std::string& channel : channels)
        publishers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{VESK_PUBLISH_BINARY, "--rate=0", channel}, DaemonEnv(server)));

    const Clock::time_point start = Clock::now();
    size_t linesRead = 0;
    long rss = 0;
    for (Clock::time_point checked = start; SecondsSince(start) < kSeconds;) {
        const size_t due = static_cast<size_t>(SecondsSince(start) * kLinesPerSecond);
        if (linesRead < due) {
            const size_t before = watch.Output().size();
            watch.Read((due - linesRead) * 60, 0.01);
            linesRead += std::count(watch.Output().begin() + static_cast<long>(before), watch.Output().end(), '\n');
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // ahead of the reader's rate
        }
        if (Clock::now() - checked > std::chrono::milliseconds(100)) {
            checked = Clock::now();
            rss = StatusKilobytes(watch.Pid(), "VmRSS");
            if (rss > kRunawayKilobytes) break;
        }
    }
    const double slowSeconds = SecondsSince(start);
    if (rss > kRunawayKilobytes) {
        watch.Signal(SIGKILL);
        for (auto& publisher : publishers) publisher->Signal(SIGTERM);
        for (auto& publisher : publishers) publisher->Wait(30);
        FAIL() << "VmRSS passed " << rss / 1024 << " MiB after " << slowSeconds << " s of the flood, with "
               << linesRead << " lines read: the backlog is not bounded";
    }

    long long published = 0;
    bool publishedKnown = true;
    for (auto& publisher : publishers) publisher->Signal(SIGTERM);
    for (auto& publisher : publishers) {
        EXPECT_EQ(publisher->Wait(30), 0) << publisher->Stderr();
        long long count = 0;
        if (std::sscanf(publisher->Stderr().c_str(), "published %lld events", &count) == 1) {
            published += count;
        } else {
            publishedKnown = false;
        }
    }
    // The rest as fast as it comes, until the watcher has nothing more to print.
    const Clock::time_point drainDeadline = Clock::now() + std::chrono::seconds(120);
    while (watch.Read(1 << 16, 2) > 0 && Clock::now() < drainDeadline) {}
    const long peak = StatusKilobytes(watch.Pid(), "VmHWM");
    watch.Signal(SIGTERM);
    EXPECT_TRUE(watch.ReadUntil(kClosing, 60)) << Tail(watch.Output(), 5);
    ASSERT_EQ(watch.Wait(30), 0) << watch.Stderr();

    std::map<std::string, ChannelEvents> events;
    long long malformed = 0;
    std::string firstMalformed;
    const std::string prefix = "<load.*> EVENT: channel='";
    for (const std::string& line : Lines(watch.Output())) {
        if (line.rfind(prefix, 0) != 0) continue;
        const size_t quote = line.find('\'', prefix.size());
        const std::string channel = line.substr(prefix.size(), quote - prefix.size());
        const std::string idPart = "' event-id='" + channel + "-";
        const bool wellFormed = quote != std::string::npos && line.compare(quote, idPart.size(), idPart) == 0 &&
                                line.back() == '\'' &&
                                IsNumber(line.substr(quote + idPart.size(), line.size() - quote - idPart.size() - 1));
        if (!wellFormed) {
            if (malformed++ == 0) firstMalformed = line;
            continue;
        }
        const long long number = std::stoll(line.substr(quote + idPart.size()));
        ChannelEvents& channelEvents = events[channel];
        if (number <= channelEvents.last && channelEvents.disorder.empty())
            channelEvents.disorder = std::to_string(number) + " after " + std::to_string(channelEvents.last);
        channelEvents.last = std::max(channelEvents.last, number);
        ++channelEvents.printed;
    }
    long long printed = 0;
    long long gaps = 0;  // numbers below a channel's highest that never came
    for (const auto& [channel, channelEvents] : events) {
        EXPECT_EQ(channelEvents.disorder, "") << channel << " out of order";
        printed += channelEvents.printed;
        gaps += channelEvents.last - channelEvents.printed;
    }
    long long lost = 0;
    std::string lossLines;
    for (const std::string& line : Lines(watch.Stderr())) {
        const long long count = LostCount(line);
        if (count < 0) continue;
        lost += count;
        lossLines += line + "\n";
        EXPECT_NE(line.find("load."), std::string::npos) << "a loss without its channel: " << line;
    }

    std::printf("%.1f s at %d lines/s: %zu lines read, peak VmHWM %ld MiB; %lld events published, %lld printed, "
                "%lld reported lost, %lld missing below the last printed\n",
                slowSeconds, kLinesPerSecond, linesRead, peak / 1024, published, printed, lost, gaps);
    RecordProperty("peak_rss_kb", std::to_string(peak));
    EXPECT_EQ(malformed, 0) << "the first: " << firstMalformed;
    if (!kSanitized) {
        EXPECT_LT(peak, kPeakKilobytes) << "peak VmHWM in kB with VESK_MAX_BACKLOG=32M";
    }
    EXPECT_EQ(watch.Output().find("CONNECTION STATE"), std::string::npos)
        << "the daemon cut the watcher off: what it dropped cannot be accounted for";
    EXPECT_GE(lost, gaps) << "events missing between those printed, more than standard error reported lost:\n"
                          << Tail(watch.Stderr());
    if (publishedKnown) {
        EXPECT_EQ(printed + lost, published) << "printed and reported lost against published:\n" << lossLines;
    }
}

#endif  // VESK_CONCURRENCY_CASES_ONLY

}  // namespace
