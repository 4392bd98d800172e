// vesk-watch: lists the channels that the daemon knows, or monitors named channels and prints
// every event, connection-state change, publisher-state change and loss until a termination
// signal.
//
// Threads: the main thread runs everything below and writes every line. The bus client calls
// the IVESKEventSink and IVESKLossSink operations on its own threads, and the runtime calls
// Signal on its signal thread; both only post an entry into m_fifo, which run_fifo hands to
// the main thread. With --timeout, a timer thread of its own posts the stop entry when the
// time is up.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "system/kov.h"
#include "system/template/Array.h"
#include "system/template/DispatchFifo.h"
#include "system/template/SmartPointer.h"
#include "vesk/IVESKConnector.h"
#include "vesk/IVESKEvent.h"
#include "vesk/IVESKEventContent.h"
#include "vesk/IVESKEventSink.h"
#include "vesk/IVESKHelper.h"
#include "vesk/IVESKLossSink.h"
#include "vesk/IVESKSubscription.h"

static uint32 debug_tag = 0;

// Dereferences `pointer` as its operator-> does, with the same report when it is empty;
// for the places that must not call through an empty pointer.
template <class TYPE>
static TYPE* held(const draSmartPointer<TYPE>& pointer)
{
    return pointer.operator->();
}

// The first failure to write standard output, as errno named it; 0 while there is none.
static int output_error = 0;

// Flushes standard output. The bus client ignores SIGPIPE for its sockets, so a reader that
// has gone away shows as EPIPE here: end the process as SIGPIPE ends any tool in a pipeline,
// instead of writing into the void until a signal comes. Any other failure, of this flush or
// of a write since the last one (stdio drops what a failed write held but keeps its error
// flag), goes into output_error: the monitor stops on it, and main reports it.
static void flush_output()
{
    if (fflush(stdout) == 0 && !ferror(stdout)) return;
    if (errno == EPIPE) {
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    if (output_error == 0) output_error = errno != 0 ? errno : EIO;
}

// Microseconds since 1970-01-01 UTC.
static int64_t now_micros()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// `micros` as RFC 3339 in UTC with microseconds: "2026-12-19T10:00:00.123456Z".
static std::string rfc3339(int64_t micros)
{
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    tm utc;
    gmtime_r(&seconds, &utc);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros % 1000000));
    return text;
}

// The value of --count: a whole number from 1; false when `text` is none.
static bool read_count(const char* text, uint64_t& count)
{
    if (*text < '0' || *text > '9') return false;
    char* end = NULL;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return false;
    count = value;
    return true;
}

// The value of --timeout: a number with the unit "ms", "s", "m" or "h", seconds without one
// ("500ms", "1.5s", "10"); from 1 ms to 100 days; false when `text` is none.
static bool read_duration(const char* text, int64_t& micros)
{
    if ((*text < '0' || *text > '9') && *text != '.') return false;
    char* end = NULL;
    errno = 0;
    const double number = strtod(text, &end);
    if (errno != 0 || end == text || !std::isfinite(number)) return false;
    static const struct {
        const char* unit;
        double micros;
    } units[] = {{"", 1e6}, {"ms", 1e3}, {"s", 1e6}, {"m", 60e6}, {"h", 3600e6}};
    for (const auto& unit : units) {
        if (strcmp(end, unit.unit) != 0) continue;
        const double value = number * unit.micros;
        if (!(value >= 1e3) || value > 100.0 * 24 * 3600e6) return false;
        micros = static_cast<int64_t>(value);
        return true;
    }
    return false;
}

// Posts the stop entry into a FIFO once a time has passed, unless it is cancelled first: the
// end that --timeout asks for takes the road of a termination signal. Its thread only waits
// and posts.
template <class FIFO, class ENTRY>
class stop_timer {
public:
    stop_timer(FIFO& fifo, int64_t micros)
    {
        m_thread = std::thread([this, &fifo, micros] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cancelled.wait_for(lock, std::chrono::microseconds(micros), [this] { return m_cancel; }))
                fifo.Post(ENTRY());
        });
    }
    stop_timer(const stop_timer&) = delete;
    stop_timer& operator=(const stop_timer&) = delete;
    // Cancels the post if it is still to come, and waits for the thread.
    ~stop_timer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancel = true;
        }
        m_cancelled.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    bool m_cancel = false;  // guarded by m_mutex
    std::thread m_thread;
};

class watch_app : public kovComponent,
                  public IKOVInterface,
                  public IVESKEventSink,
                  public IVESKLossSink,
                  public IKOVSignalHandler {
public:
    // One unit of work for the main thread. The entry without a handler is the stop entry.
    struct __fifo {
        void (watch_app::*handler)(__fifo& entry) = NULL;
        uint32 cookie = 0;
        draSmartPointer<IVESKEvent> event;  // holds the event of an event entry
        bool state = false;                 // the new state of a state entry; true: connected
        std::uint64_t lost = 0;             // the count of a loss entry
        int64_t received = 0;               // when the bus client handed it over (now_micros), with m_stamp
    };

    // One successful subscription, kept until its sink registration has been revoked.
    struct __sub {
        draSmartPointer<IVESKSubscription> subscription;
        uint32 sinkHandle = 0;  // what AddSink returned; given back to RemoveSink
    };

    watch_app();
    virtual ~watch_app();

    uint32 AddRef() override;
    uint32 Release() override;
    bool QueryInterface(const char* name, void** out) override;

    void veskEvent(uint32 cookie, IVESKEvent* event) override;
    void veskConnectionState(uint32 cookie, bool connected) override;
    void veskPublisherState(uint32 cookie, bool connected) override;
    void veskLoss(uint32 cookie, std::uint64_t count) override;

    void Signal(kovSignal signal) override;

    bool Main(kovStringArray& args);

private:
    bool do_main(kovStringArray& args);
    bool read_value_option(const kovString& name, const kovString& value, bool& known);
    void print_banner();
    void note_option_like_names(const kovStringArray& args, bool afterMonitor);
    bool do_help();
    bool connect_daemon();
    bool do_list();
    bool do_monitor(const kovStringArray& args);
    void run_fifo();
    void skip_waiting();
    void fifo_Event(__fifo& entry);
    void fifo_ConnectionState(__fifo& entry);
    void fifo_PublisherState(__fifo& entry);
    void fifo_Loss(__fifo& entry);
    void print_stamp(const __fifo& entry, IVESKEvent* event);
    void json_Event(const kovString& given, const __fifo& entry, IVESKEvent* event);
    void json_State(const char* type, const kovString& given, const __fifo& entry);
    bool monitor_succeeded() const;

    draSmartPointer<IVESKConnector> m_connector;
    draSmartPointer<IKOVMapU32ToString> m_cookieMap;  // cookie -> channel name as the user gave it
    uint32 m_nextCookie = 1;
    draDispatchFifo<watch_app::__fifo, const watch_app::__fifo&> m_fifo;
    bool m_showAttrs;
    // The termination signals received; from the second on, run_fifo skips what still waits
    // ahead of the first one's stop entry. Counted on the signal thread, read by run_fifo.
    std::atomic<uint32> m_signals{0};

    // The monitor's options, set by do_main before any command runs; m_stamp is read by the
    // sink callbacks on the bus client's threads, which start after it was set.
    bool m_json = false;        // --json: one JSON object per report on standard output
    bool m_timestamps = false;  // --timestamps: each report line starts with its receive time
    bool m_stamp = false;       // the sink callbacks note the receive time of each entry
    uint64_t m_countLimit = 0;  // --count: end after so many events; 0: no limit
    int64_t m_timeoutMicros = 0;  // --timeout: end after so long; 0: none
    uint64_t m_events = 0;      // the events that fifo_Event reported
    bool m_bannerShown = false;
    FILE* m_progress = stdout;  // banner, progress and closing lines: on standard error with --json
};

watch_app::watch_app()
{
    x_SetInterface("IKOVInterface", static_cast<IKOVInterface*>(this), NULL);
    x_SetInterface("IVESKEventSink", static_cast<IVESKEventSink*>(this), NULL);
    x_SetInterface("IVESKLossSink", static_cast<IVESKLossSink*>(this), NULL);
    x_SetInterface("IKOVSignalHandler", static_cast<IKOVSignalHandler*>(this), NULL);
    debug_tag = kovDebugAllocateCode("vesk.watch");
    create_IKOVMapU32ToString(&m_cookieMap);
    m_showAttrs = false;
}

// The members go in reverse order: m_fifo first, discarding what is still queued, then the
// cookie map, then the connector.
watch_app::~watch_app() = default;

uint32 watch_app::AddRef()
{
    return object_AddRef();
}

uint32 watch_app::Release()
{
    return object_Release();
}

bool watch_app::QueryInterface(const char* name, void** out)
{
    return object_QueryInterface(name, out);
}

bool watch_app::Main(kovStringArray& args)
{
    kovDebugSeq seq(debug_tag, "Main");
    const bool result = do_main(args);
    kovSetSignalHandler(NULL);
    if (!!m_connector) m_connector.Release();
    return result;
}

bool watch_app::do_main(kovStringArray& args)
{
    kovDebugSeq seq(debug_tag, "do_main");
    // The banner waits for the options, which may send it to standard error (--json); nothing
    // is written before it either way.
    kovString name;
    kovString value;  // looked at for the options that take one
    uint32 unread = args.GetCount();
    while (kovNextOption(args, name, value)) {
        unread = args.GetCount();
        bool known = false;
        if (!read_value_option(name, value, known)) return false;
        if (known) continue;
        if (name.Compare("attrs") == 0) {
            m_showAttrs = true;
        } else if (name.Compare("json") == 0) {
            m_json = true;
        } else if (name.Compare("timestamps") == 0) {
            m_timestamps = true;
        } else if (name.Compare("help") == 0) {
            m_json = false;  // the help text is for reading where it was asked for
            print_banner();
            return do_help();
        } else if (name.Compare("list") == 0) {
            m_json = false;
            print_banner();
            return do_list();
        } else if (name.Compare("monitor") == 0) {
            print_banner();
            note_option_like_names(args, true);
            return do_monitor(args);
        } else {
            print_banner();
            kovEscape(name);
            fixed_fprintf(stderr, "ERROR: Command '--%s' not recognised\n", name.c_str());
            fixed_fprintf(stderr, "Try 'vesk-watch --help' for syntax\n");
            return false;
        }
    }
    if (args.GetCount() > 0) {
        print_banner();
        // A lone "--", which kovNextOption took away, says that the names are meant as they stand.
        if (args.GetCount() == unread) note_option_like_names(args, false);
        return do_monitor(args);
    }
    print_banner();
    fixed_fprintf(stderr, "Try 'vesk-watch --help' for syntax\n");
    return false;
}

void watch_app::print_banner()
{
    if (m_bannerShown) return;
    m_bannerShown = true;
    // With --json, standard output carries JSON lines and nothing else.
    if (m_json) m_progress = stderr;
    fputmsg(m_progress, "vesk-watch", 1, VESK_VERSION, "VESK Event Watch Utility", NULL, NULL, NULL, NULL, NULL, NULL,
            NULL, NULL);
}

// Reads --count and --timeout, setting `known`; the other names are left to do_main. False,
// after the error lines, for a missing or bad value.
bool watch_app::read_value_option(const kovString& name, const kovString& value, bool& known)
{
    const bool count = name.Compare("count") == 0;
    known = count || name.Compare("timeout") == 0;
    if (!known) return true;
    const char* option = count ? "count" : "timeout";
    const char* form = count ? "--count=N" : "--timeout=DURATION (500ms, 10s, 2m, 1h; a bare number is seconds)";
    bool good = false;
    if (!value.IsEmpty()) good = count ? read_count(value.c_str(), m_countLimit) : read_duration(value.c_str(), m_timeoutMicros);
    if (good) return true;
    print_banner();
    if (value.IsEmpty()) {
        fixed_fprintf(stderr, "ERROR: Option '--%s' needs a value: %s\n", option, form);
    } else {
        kovString shown;
        kovSetEscaped(shown, value.c_str());
        fixed_fprintf(stderr, "ERROR: Bad value '%s' for option '--%s': %s\n", shown.c_str(), option,
                      count ? "a whole number of events from 1 is wanted, --count=N"
                            : "a time from 1 ms to 100 days is wanted, --timeout=DURATION (500ms, 10s, 2m, 1h; a bare "
                              "number is seconds)");
    }
    fixed_fprintf(stderr, "Try 'vesk-watch --help' for syntax\n");
    return false;
}

// The names that look like options are still channel names: each gets a note on standard
// error, so that an option typed in the wrong place, or with one dash, does not pass unseen.
void watch_app::note_option_like_names(const kovStringArray& args, bool afterMonitor)
{
    for (uint32 i = 0; i < args.GetCount(); ++i) {
        if (args[i][0] != '-') continue;
        kovString shown;
        kovSetEscaped(shown, args[i]);
        const char* name = shown.c_str();
        if (i > 0) {
            fixed_fprintf(stderr,
                          "vesk-watch: note: '%s' after the channel names is taken as a channel name; options go "
                          "before the names\n",
                          name);
        } else if (afterMonitor) {
            fixed_fprintf(stderr,
                          "vesk-watch: note: '%s' after --monitor is taken as a channel name; options go before "
                          "the command\n",
                          name);
        } else {
            fixed_fprintf(stderr,
                          "vesk-watch: note: '%s' is taken as a channel name; options start with '--' and go before "
                          "the names\n",
                          name);
        }
    }
}

bool watch_app::do_help()
{
    kovDebugSeq seq(debug_tag, "do_help");
    fixed_fprintf(stdout, "Syntax:  vesk-watch [--<option> ...] --<command> [<arg> ...]\n");
    fixed_fprintf(stdout, "Commands:\n");
    fixed_fprintf(stdout, "  --help                            Display this message\n");
    fixed_fprintf(stdout, "  --list                            Show a list of all current channels\n");
    fixed_fprintf(stdout, "  --monitor <channel-names>         Monitor the specified channels\n");
    fixed_fprintf(stdout, "\n");
    fixed_fprintf(stdout, "Options:\n");
    fixed_fprintf(stdout, "  --attrs                           Show all event attributes (monitor mode)\n");
    fixed_fprintf(stdout, "\n");
    fixed_fprintf(stdout, "If no --<command> is given, this defaults to --monitor mode\n");
    return true;
}

bool watch_app::connect_daemon()
{
    kovDebugSeq seq(debug_tag, "connect_daemon");
    fixed_fprintf(m_progress, "Connecting to daemon... ");
    m_connector = nullptr;

    draSmartPointer<IVESKHelper> helper;
    bool connected = kovCreateComponent("veskcore:helper", "IVESKHelper", reinterpret_cast<void**>(&helper));
    if (connected) connected = helper->GetSharedConnector(&m_connector);
    helper = nullptr;

    if (connected) {
        fixed_fprintf(m_progress, "OK\n");
        flush_output();
    } else {
        fixed_fprintf(m_progress, "FAILED\n");
        fixed_fprintf(stderr, "Failed to initialise shared connector\n");
        fputerr(stderr, true);
    }
    return connected;
}

bool watch_app::do_list()
{
    kovDebugSeq seq(debug_tag, "do_list");
    if (!connect_daemon()) return false;

    kovStringArray channels;
    if (!m_connector->GetChannelList(channels)) {
        fixed_fprintf(stderr, "FAILED to get channel list - ");
        fputerr(stderr, true);
        return false;
    }
    channels.Sort(true);
    const uint32 count = channels.GetCount();
    fixed_fprintf(stdout, "Found %u channels in daemon\n", count);
    for (uint32 i = 0; i < count; ++i) fixed_fprintf(stdout, "> %s\n", channels[i]);
    fixed_fprintf(stdout, "Done\n");
    flush_output();
    return true;
}

bool watch_app::do_monitor(const kovStringArray& args)
{
    kovDebugSeq seq(debug_tag, "do_monitor");
    // From here on a termination signal only posts the stop entry: it interrupts nothing below.
    kovSetSignalHandler(static_cast<IKOVSignalHandler*>(this));
    m_stamp = m_json || m_timestamps;
    if (!connect_daemon()) return false;

    draArray<watch_app::__sub, const watch_app::__sub&> subs;
    uint32 failed = 0;
    for (uint32 i = 0; i < args.GetCount(); ++i) {
        const char* name = args[i];
        const uint32 cookie = m_nextCookie++;
        m_cookieMap->SetAt(cookie, name);
        kovString shown;  // names typed by the user are shown by the rule that bus text follows
        kovSetEscaped(shown, name);
        fixed_fprintf(m_progress, "Subscribing to channel '%s' ... ", shown.c_str());

        __sub sub;
        if (!m_connector->Subscribe(name, 1, &sub.subscription)) {
            fixed_fprintf(m_progress, "FAILED\n");
            flush_output();
            fputerr(stderr, true);
            ++failed;
            continue;
        }
        fixed_fprintf(m_progress, "Registering sink... ");
        sub.sinkHandle = sub.subscription->AddSink(cookie, static_cast<IVESKEventSink*>(this));
        fixed_fprintf(m_progress, "OK\n");
        flush_output();
        subs.Add(sub);
    }
    // A watcher of nothing that it was asked to watch must not pass for a working one.
    if (failed > 0 && failed == args.GetCount()) {
        if (failed == 1) {
            fixed_fprintf(stderr, "vesk-watch: no channel could be watched: the one given was refused or invalid\n");
        } else {
            fixed_fprintf(stderr,
                          "vesk-watch: no channel could be watched: every one of the %u given was refused or invalid\n",
                          failed);
        }
        return false;
    }
    fixed_fprintf(m_progress, "Subscriptions done, processing events\n");
    flush_output();

    if (m_timeoutMicros > 0) {
        // Counted from here, where the events can begin to come.
        stop_timer<decltype(m_fifo), __fifo> timer(m_fifo, m_timeoutMicros);
        run_fifo();
    } else {
        run_fifo();
    }

    // An end at --count or --timeout takes the road of a signal, with the same closing lines.
    fixed_fprintf(m_progress, "Termination signal detected.  Revoking subscriptions\n");
    for (uint32 i = 0; i < subs.GetCount(); ++i) subs[i].subscription->RemoveSink(subs[i].sinkHandle);
    subs.Empty();
    fixed_fprintf(m_progress, "Done\n");
    return monitor_succeeded();
}

// With --count, whether that many events came; with only --timeout, whether any did: what a
// script asks of "did my service emit an event?". Without either the monitor only ends when
// asked to, and has done its work.
bool watch_app::monitor_succeeded() const
{
    if (m_countLimit > 0) return m_events >= m_countLimit;
    if (m_timeoutMicros > 0) return m_events > 0;
    return true;
}

void watch_app::run_fifo()
{
    kovDebugSeq seq(debug_tag, "run_fifo");
    // Output that cannot be written ends the loop as the stop entry does.
    while (output_error == 0) {
        if (m_signals.load(std::memory_order_acquire) > 1) {
            skip_waiting();
            break;
        }
        __fifo entry;
        m_fifo.Take(entry);
        if (entry.handler == NULL) break;
        (this->*entry.handler)(entry);
        if (m_countLimit > 0 && m_events == m_countLimit) break;
    }
}

// At a second termination signal: takes what still waits ahead of the first signal's stop
// entry, unreported, and says how much that was. A backlog printed to a slow reader could
// otherwise hold the process for minutes after the user asked twice for it to end.
void watch_app::skip_waiting()
{
    uint32 events = 0;
    uint32 reports = 0;
    std::uint64_t lost = 0;  // told by skipped loss reports: those events never came
    for (;;) {
        __fifo entry;
        m_fifo.Take(entry);  // the stop entry was posted before the second signal was counted
        if (entry.handler == NULL) break;
        if (entry.handler == &watch_app::fifo_Event) {
            ++events;
        } else if (entry.handler == &watch_app::fifo_Loss) {
            lost += entry.lost;
        } else {
            ++reports;
        }
    }
    const char* eventsEnd = events == 1 ? "" : "s";
    const char* reportsEnd = reports == 1 ? "" : "s";
    if (events > 0 && reports > 0) {
        fixed_fprintf(stderr,
                      "vesk-watch: skipped %u waiting event%s and %u state report%s at the second termination "
                      "signal\n",
                      events, eventsEnd, reports, reportsEnd);
    } else if (events > 0) {
        fixed_fprintf(stderr, "vesk-watch: skipped %u waiting event%s at the second termination signal\n", events,
                      eventsEnd);
    } else if (reports > 0) {
        fixed_fprintf(stderr, "vesk-watch: skipped %u waiting state report%s at the second termination signal\n",
                      reports, reportsEnd);
    }
    if (lost > 0)
        fixed_fprintf(stderr, "vesk-watch: the loss reports skipped at the second termination signal told of %llu lost event%s\n",
                      static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
}

// The sink operations and Signal run on other threads: each only posts one entry.

void watch_app::veskEvent(uint32 cookie, IVESKEvent* event)
{
    __fifo entry;
    entry.handler = &watch_app::fifo_Event;
    entry.cookie = cookie;
    entry.event.Attach(event);
    if (m_stamp) entry.received = now_micros();
    m_fifo.Post(entry);
}

void watch_app::veskConnectionState(uint32 cookie, bool connected)
{
    __fifo entry;
    entry.handler = &watch_app::fifo_ConnectionState;
    entry.cookie = cookie;
    entry.state = connected;
    if (m_stamp) entry.received = now_micros();
    m_fifo.Post(entry);
}

void watch_app::veskPublisherState(uint32 cookie, bool connected)
{
    __fifo entry;
    entry.handler = &watch_app::fifo_PublisherState;
    entry.cookie = cookie;
    entry.state = connected;
    if (m_stamp) entry.received = now_micros();
    m_fifo.Post(entry);
}

void watch_app::veskLoss(uint32 cookie, std::uint64_t count)
{
    __fifo entry;
    entry.handler = &watch_app::fifo_Loss;
    entry.cookie = cookie;
    entry.lost = count;
    if (m_stamp) entry.received = now_micros();
    m_fifo.Post(entry);
}

void watch_app::Signal(kovSignal)
{
    m_fifo.Post(__fifo());
    // Counted after the post: once run_fifo sees a second signal, a stop entry is queued.
    m_signals.fetch_add(1, std::memory_order_release);
}

static const char* state_word(bool connected)
{
    return connected ? "Connected" : "NOT CONNECTED";
}

void watch_app::fifo_Event(__fifo& entry)
{
    kovString chan;
    if (held(m_cookieMap) != NULL) KOV_ASSERT(m_cookieMap->Lookup(entry.cookie, chan), "watch/main");
    IVESKEvent* event = held(entry.event);
    ++m_events;
    if (m_json) {
        json_Event(chan, entry, event);
        return;
    }
    kovEscape(chan);

    kovString channel;
    kovString id;
    if (event != NULL) {
        event->GetChannel(channel);
        event->GetEventID(id);
    }
    if (m_timestamps) print_stamp(entry, event);
    fixed_fprintf(stdout, "<%s> EVENT: channel='%s' event-id='%s'\n", chan.c_str(), channel.c_str(), id.c_str());
    if (m_showAttrs && event != NULL) {
        if (m_timestamps) {
            std::string prefix = rfc3339(entry.received);
            prefix += " -->> ";
            event->DumpAttributes(stdout, prefix.c_str());
        } else {
            event->DumpAttributes(stdout, "-->> ");
        }
    }
    flush_output();
}

void watch_app::fifo_ConnectionState(__fifo& entry)
{
    kovString chan;
    if (held(m_cookieMap) != NULL) KOV_ASSERT(m_cookieMap->Lookup(entry.cookie, chan), "watch/main");
    if (m_json) {
        json_State("connection_state", chan, entry);
        return;
    }
    kovEscape(chan);
    if (m_timestamps) print_stamp(entry, NULL);
    fixed_fprintf(stdout, "<%s> CONNECTION STATE: %s\n", chan.c_str(), state_word(entry.state));
    flush_output();
}

void watch_app::fifo_PublisherState(__fifo& entry)
{
    kovString chan;
    if (held(m_cookieMap) != NULL) KOV_ASSERT(m_cookieMap->Lookup(entry.cookie, chan), "watch/main");
    if (m_json) {
        json_State("publisher_state", chan, entry);
        return;
    }
    kovEscape(chan);
    if (m_timestamps) print_stamp(entry, NULL);
    fixed_fprintf(stdout, "<%s> PUBLISHER STATE: %s\n", chan.c_str(), state_word(entry.state));
    flush_output();
}

static void write_json_line(std::string& line)
{
    line += "}\n";
    fwrite(line.data(), 1, line.size(), stdout);
    flush_output();
}

void watch_app::fifo_Loss(__fifo& entry)
{
    kovString chan;
    if (held(m_cookieMap) != NULL) KOV_ASSERT(m_cookieMap->Lookup(entry.cookie, chan), "watch/main");
    if (m_json) {
        std::string line = "{\"type\":\"loss\",\"channel_given\":";
        kovAppendJsonString(line, std::string_view(chan.c_str(), chan.GetLength()));
        line += ",\"count\":" + std::to_string(entry.lost);
        line += ",\"received\":\"";
        line += rfc3339(entry.received);
        line += '"';
        write_json_line(line);
        return;
    }
    kovEscape(chan);
    if (m_timestamps) print_stamp(entry, NULL);
    fixed_fprintf(stdout, "<%s> LOST: %llu events\n", chan.c_str(), static_cast<unsigned long long>(entry.lost));
    flush_output();
}

// The attribute that carries the bus's own time of an event, where the bus gives one: NATS
// sets it on messages that JetStream hands out (direct gets, republished messages).
static const char* const bus_time_attribute = "Nats-Time-Stamp";

// With --timestamps: the receive time, and the bus's own time where the event has one, in
// front of a report line.
void watch_app::print_stamp(const __fifo& entry, IVESKEvent* event)
{
    const std::string received = rfc3339(entry.received);
    kovString busTime;
    if (event != NULL && event->GetAttribute(bus_time_attribute, busTime)) {
        fixed_fprintf(stdout, "%s bus=%s ", received.c_str(), busTime.c_str());
    } else {
        fixed_fprintf(stdout, "%s ", received.c_str());
    }
}


// One event as a JSON line: the channel given, the event's channel and id, its receive time,
// the bus's time where it has one, its attributes (name -> values in order), the reply subject
// where there is one, and the payload as "data" when it is UTF-8 text, else as "data_base64".
// The texts are those that the bus delivered, where the event offers them (IVESKEventContent).
void watch_app::json_Event(const kovString& given, const __fifo& entry, IVESKEvent* event)
{
    std::string line = "{\"type\":\"event\",\"channel_given\":";
    kovAppendJsonString(line, std::string_view(given.c_str(), given.GetLength()));
    draSmartPointer<IVESKEventContent> content;
    if (event != NULL) event->QueryInterface("IVESKEventContent", reinterpret_cast<void**>(&content));
    const char* text = NULL;
    uint32 size = 0;
    kovString escaped;
    const auto append = [&](const char* key, void (IVESKEventContent::*raw)(const char*&, uint32&),
                            bool (IVESKEvent::*shown)(kovString&)) {
        line += key;
        if (!!content) {
            (held(content)->*raw)(text, size);
            kovAppendJsonString(line, std::string_view(text, size));
        } else {
            if (event != NULL) (event->*shown)(escaped);
            kovAppendJsonString(line, std::string_view(escaped.c_str(), escaped.GetLength()));
        }
    };
    append(",\"channel\":", &IVESKEventContent::GetRawChannel, &IVESKEvent::GetChannel);
    append(",\"id\":", &IVESKEventContent::GetRawEventID, &IVESKEvent::GetEventID);
    line += ",\"received\":\"";
    line += rfc3339(entry.received);
    line += '"';
    if (event != NULL && event->GetAttribute(bus_time_attribute, escaped)) {
        line += ",\"bus_time\":";
        kovAppendJsonString(line, std::string_view(escaped.c_str(), escaped.GetLength()));
    }
    if (!content) {
        append(",\"data\":", &IVESKEventContent::GetRawData, &IVESKEvent::GetData);
        write_json_line(line);
        return;
    }

    // Each name once, with its values in the order received, in the order of the names' first values.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> attributes;
    const uint32 count = content->GetAttributeCount();
    for (uint32 i = 0; i < count; ++i) {
        const char* name = NULL;
        const char* value = NULL;
        uint32 nameSize = 0;
        uint32 valueSize = 0;
        if (!content->GetRawAttribute(i, name, nameSize, value, valueSize)) continue;
        const std::string_view key(name, nameSize);
        auto at = attributes.begin();
        while (at != attributes.end() && at->first != key) ++at;
        if (at == attributes.end()) at = attributes.insert(at, {key, {}});
        at->second.emplace_back(value, valueSize);
    }
    line += ",\"headers\":{";
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (i > 0) line += ',';
        kovAppendJsonString(line, attributes[i].first);
        line += ":[";
        for (size_t v = 0; v < attributes[i].second.size(); ++v) {
            if (v > 0) line += ',';
            kovAppendJsonString(line, attributes[i].second[v]);
        }
        line += ']';
    }
    line += '}';
    content->GetRawReply(text, size);
    if (size > 0) {
        line += ",\"reply\":";
        kovAppendJsonString(line, std::string_view(text, size));
    }
    content->GetRawData(text, size);
    const std::string_view data(text, size);
    if (kovIsUtf8(data)) {
        line += ",\"data\":";
        kovAppendJsonString(line, data);
    } else {
        line += ",\"data_base64\":\"";
        kovAppendBase64(line, data);
        line += '"';
    }
    write_json_line(line);
}

void watch_app::json_State(const char* type, const kovString& given, const __fifo& entry)
{
    std::string line = "{\"type\":\"";
    line += type;
    line += "\",\"channel_given\":";
    kovAppendJsonString(line, std::string_view(given.c_str(), given.GetLength()));
    line += entry.state ? ",\"connected\":true" : ",\"connected\":false";
    line += ",\"received\":\"";
    line += rfc3339(entry.received);
    line += '"';
    write_json_line(line);
}

int main(int argc, char** argv)
{
    kovStringArray args;
    args.SetFromArgVec(argc, argv);
    if (!kovInitProcess("vesk-watch", args, 0)) {
        fputerr(stderr, true);
        return 2;
    }

    draSmartPointer<watch_app> app;
    app.AttachNew(new watch_app);
    const bool result = app->Main(args);
    app.Release();

    kovCleanup();
    // Redirected, standard output is fully buffered: what is left of it goes out here, and a
    // failure that no earlier flush saw shows now.
    flush_output();
    if (output_error != 0) {
        fixed_fprintf(stderr, "vesk-watch: cannot write to standard output: %s\n", strerror(output_error));
        return 1;
    }
    return result ? 0 : 1;
}
