// vesk-watch: lists the channels that the daemon knows, or monitors named channels and prints
// every event, connection-state change, publisher-state change and loss until a termination
// signal.
//
// Threads: the main thread runs everything below and writes every line. The bus client calls
// the IVESKEventSink and IVESKLossSink operations on its own threads, and the runtime calls
// Signal on its signal thread; both only post an entry into m_fifo, which run_fifo hands to
// the main thread.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "system/kov.h"
#include "system/template/Array.h"
#include "system/template/DispatchFifo.h"
#include "system/template/SmartPointer.h"
#include "vesk/IVESKConnector.h"
#include "vesk/IVESKEvent.h"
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

    draSmartPointer<IVESKConnector> m_connector;
    draSmartPointer<IKOVMapU32ToString> m_cookieMap;  // cookie -> channel name as the user gave it
    uint32 m_nextCookie = 1;
    draDispatchFifo<watch_app::__fifo, const watch_app::__fifo&> m_fifo;
    bool m_showAttrs;
    // The termination signals received; from the second on, run_fifo skips what still waits
    // ahead of the first one's stop entry. Counted on the signal thread, read by run_fifo.
    std::atomic<uint32> m_signals{0};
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
    fputmsg(stdout, "vesk-watch", 1, VESK_VERSION, "VESK Event Watch Utility", NULL, NULL, NULL, NULL, NULL, NULL, NULL,
            NULL);

    kovString name;
    kovString value;  // never looked at
    uint32 unread = args.GetCount();
    while (kovNextOption(args, name, value)) {
        unread = args.GetCount();
        if (name.Compare("attrs") == 0) {
            m_showAttrs = true;
        } else if (name.Compare("help") == 0) {
            return do_help();
        } else if (name.Compare("list") == 0) {
            return do_list();
        } else if (name.Compare("monitor") == 0) {
            note_option_like_names(args, true);
            return do_monitor(args);
        } else {
            kovEscape(name);
            fixed_fprintf(stderr, "ERROR: Command '--%s' not recognised\n", name.c_str());
            fixed_fprintf(stderr, "Try 'vesk-watch --help' for syntax\n");
            return false;
        }
    }
    if (args.GetCount() > 0) {
        // A lone "--", which kovNextOption took away, says that the names are meant as they stand.
        if (args.GetCount() == unread) note_option_like_names(args, false);
        return do_monitor(args);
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
    fixed_fprintf(stdout, "Connecting to daemon... ");
    m_connector = nullptr;

    draSmartPointer<IVESKHelper> helper;
    bool connected = kovCreateComponent("veskcore:helper", "IVESKHelper", reinterpret_cast<void**>(&helper));
    if (connected) connected = helper->GetSharedConnector(&m_connector);
    helper = nullptr;

    if (connected) {
        fixed_fprintf(stdout, "OK\n");
        flush_output();
    } else {
        fixed_fprintf(stdout, "FAILED\n");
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
    if (!connect_daemon()) return false;

    draArray<watch_app::__sub, const watch_app::__sub&> subs;
    uint32 failed = 0;
    for (uint32 i = 0; i < args.GetCount(); ++i) {
        const char* name = args[i];
        const uint32 cookie = m_nextCookie++;
        m_cookieMap->SetAt(cookie, name);
        kovString shown;  // names typed by the user are shown by the rule that bus text follows
        kovSetEscaped(shown, name);
        fixed_fprintf(stdout, "Subscribing to channel '%s' ... ", shown.c_str());

        __sub sub;
        if (!m_connector->Subscribe(name, 1, &sub.subscription)) {
            fixed_fprintf(stdout, "FAILED\n");
            flush_output();
            fputerr(stderr, true);
            ++failed;
            continue;
        }
        fixed_fprintf(stdout, "Registering sink... ");
        sub.sinkHandle = sub.subscription->AddSink(cookie, static_cast<IVESKEventSink*>(this));
        fixed_fprintf(stdout, "OK\n");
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
    fixed_fprintf(stdout, "Subscriptions done, processing events\n");
    flush_output();

    run_fifo();

    fixed_fprintf(stdout, "Termination signal detected.  Revoking subscriptions\n");
    for (uint32 i = 0; i < subs.GetCount(); ++i) subs[i].subscription->RemoveSink(subs[i].sinkHandle);
    subs.Empty();
    fixed_fprintf(stdout, "Done\n");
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
    m_fifo.Post(entry);
}

void watch_app::veskConnectionState(uint32 cookie, bool connected)
{
    __fifo entry;
    entry.handler = &watch_app::fifo_ConnectionState;
    entry.cookie = cookie;
    entry.state = connected;
    m_fifo.Post(entry);
}

void watch_app::veskPublisherState(uint32 cookie, bool connected)
{
    __fifo entry;
    entry.handler = &watch_app::fifo_PublisherState;
    entry.cookie = cookie;
    entry.state = connected;
    m_fifo.Post(entry);
}

void watch_app::veskLoss(uint32 cookie, std::uint64_t count)
{
    __fifo entry;
    entry.handler = &watch_app::fifo_Loss;
    entry.cookie = cookie;
    entry.lost = count;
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
    kovEscape(chan);

    kovString channel;
    kovString id;
    IVESKEvent* event = held(entry.event);
    if (event != NULL) {
        event->GetChannel(channel);
        event->GetEventID(id);
    }
    fixed_fprintf(stdout, "<%s> EVENT: channel='%s' event-id='%s'\n", chan.c_str(), channel.c_str(), id.c_str());
    if (m_showAttrs && event != NULL) event->DumpAttributes(stdout, "-->> ");
    flush_output();
}

void watch_app::fifo_ConnectionState(__fifo& entry)
{
    kovString chan;
    if (held(m_cookieMap) != NULL) KOV_ASSERT(m_cookieMap->Lookup(entry.cookie, chan), "watch/main");
    kovEscape(chan);
    fixed_fprintf(stdout, "<%s> CONNECTION STATE: %s\n", chan.c_str(), state_word(entry.state));
    flush_output();
}

void watch_app::fifo_PublisherState(__fifo& entry)
{
    kovString chan;
    if (held(m_cookieMap) != NULL) KOV_ASSERT(m_cookieMap->Lookup(entry.cookie, chan), "watch/main");
    kovEscape(chan);
    fixed_fprintf(stdout, "<%s> PUBLISHER STATE: %s\n", chan.c_str(), state_word(entry.state));
    flush_output();
}

void watch_app::fifo_Loss(__fifo& entry)
{
    kovString chan;
    if (held(m_cookieMap) != NULL) KOV_ASSERT(m_cookieMap->Lookup(entry.cookie, chan), "watch/main");
    kovEscape(chan);
    fixed_fprintf(stdout, "<%s> LOST: %llu events\n", chan.c_str(), static_cast<unsigned long long>(entry.lost));
    flush_output();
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
