#include "system/SignalHandler.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "system/Output.h"
#include "system/SignalThread.h"

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Sent by kovStopSignalThread to the signal thread alone, to end its wait. Blocked there
// from its start, so a wake-up sent early waits for it.
constexpr int kWakeSignal = SIGUSR2;

std::mutex g_handlerMutex;
std::condition_variable g_callEnded;     // notified when a Signal call returns
IKOVSignalHandler* g_handler = nullptr;  // holds a reference; guarded by g_handlerMutex
IKOVSignalHandler* g_calling = nullptr;  // whose Signal runs now; guarded by g_handlerMutex
// Set when a handler first receives a signal, and kept for the rest of the process: the program
// has been told to stop and ends on its own terms. Guarded by g_handlerMutex.
bool g_handled = false;

thread_local bool t_onSignalThread = false;

// Used only by the thread that starts and stops the signal thread.
bool g_running = false;
pthread_t g_thread;
sigset_t g_callerMask;  // the starter's mask before the termination signals were blocked
sigset_t g_blocked;     // the termination signals that kovStartSignalThread blocked
sigset_t g_awaited;     // what the signal thread waits for; set before it starts

std::atomic<bool> g_stopping{false};

// The termination signals that the process does not ignore. One that it ignores (nohup
// ignores SIGHUP) stays ignored: blocked, it would be kept pending and reach sigwait.
sigset_t heededTerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kTerminationSignals) {
        struct sigaction action;
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
    }
    return set;
}

kovSignal kindOf(int signal)
{
    switch (signal) {
    case SIGINT: return kovSignal::Interrupt;
    case SIGHUP: return kovSignal::Hangup;
    case SIGQUIT: return kovSignal::Quit;
    default: return kovSignal::Terminate;
    }
}

// Ends the process as the signal's default action would, had it never been blocked.
[[noreturn]] void endProcess(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);

    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);  // unblocked in this thread, so it is delivered before raise returns

    _exit(128 + signal);  // not reached: every termination signal ends the process by default
}

void deliver(int signal)
{
    std::unique_lock<std::mutex> lock(g_handlerMutex);
    IKOVSignalHandler* handler = g_handler;
    if (handler == nullptr) {
        // A program that handled the first signal may still be revoking, or hold its last lines
        // in stdio's buffer: a further signal must not cut that short.
        if (g_handled) return;
        endProcess(signal);
    }
    g_handled = true;

    // The handler is called outside the lock: Signal may take locks of its own, and a
    // remover waits on g_calling instead, keeping the handler's reference meanwhile.
    g_calling = handler;
    lock.unlock();
    handler->Signal(kindOf(signal));
    lock.lock();
    g_calling = nullptr;
    lock.unlock();
    g_callEnded.notify_all();
}

void* signalThread(void*)
{
    t_onSignalThread = true;
    for (;;) {
        int signal = 0;
        if (sigwait(&g_awaited, &signal) != 0) continue;
        if (signal != kWakeSignal) {
            deliver(signal);
        } else if (g_stopping.load()) {
            return nullptr;
        }
    }
}

}  // namespace

void kovSetSignalHandler(IKOVSignalHandler* handler)
{
    if (handler != nullptr) handler->AddRef();
    IKOVSignalHandler* previous = nullptr;
    {
        std::unique_lock<std::mutex> lock(g_handlerMutex);
        previous = g_handler;
        g_handler = handler;
        // A handler that replaces itself from within its own Signal is the call in progress:
        // waiting for it would never end, and it is the handler's to survive its release.
        if (previous != nullptr && previous != handler && !t_onSignalThread)
            g_callEnded.wait(lock, [previous] { return g_calling != previous; });
    }
    if (previous != nullptr) previous->Release();
}

bool kovStartSignalThread()
{
    if (g_running) return true;

    const sigset_t termination = heededTerminationSignals();
    pthread_sigmask(SIG_BLOCK, &termination, &g_callerMask);
    g_blocked = termination;
    g_awaited = termination;
    sigaddset(&g_awaited, kWakeSignal);
    sigset_t starterMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &starterMask);
    sigset_t threadMask = starterMask;
    sigaddset(&threadMask, kWakeSignal);

    // The new thread inherits the mask in force while it is created.
    pthread_sigmask(SIG_SETMASK, &threadMask, nullptr);
    g_stopping.store(false);
    const int error = pthread_create(&g_thread, nullptr, signalThread, nullptr);
    pthread_sigmask(SIG_SETMASK, error == 0 ? &starterMask : &g_callerMask, nullptr);
    if (error != 0) {
        kovSetLastError("the signal thread cannot start: %s", strerror(error));
        return false;
    }
    g_running = true;
    return true;
}

void kovStopSignalThread()
{
    if (!g_running) return;
    g_stopping.store(true);
    pthread_kill(g_thread, kWakeSignal);
    pthread_join(g_thread, nullptr);
    g_running = false;

    // After a handled signal the process is on its way out, with no thread left to let a
    // further one go: keep the termination signals blocked, so that one arriving before the
    // exit waits unheeded instead of ending the process by its default action.
    sigset_t mask = g_callerMask;
    bool handled = false;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handled = g_handled;
    }
    if (handled) sigorset(&mask, &mask, &g_blocked);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}
