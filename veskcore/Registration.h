#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "system/template/SmartPointer.h"
#include "vesk/IVESKEventSink.h"
#include "vesk/IVESKLossSink.h"

namespace veskcore {

// One sink registered with a subscription, and the guard that RemoveSink's promise rests on:
// every callback of the sink goes through Call, which counts itself in and out, and Revoke
// shuts the registration, so that no call starts any more, then waits for the calls in
// progress to return. No lock is held while a sink runs, so a sink may call into the client
// from any callback: only revoking its own registration from inside one of its calls would
// wait for itself, and that is refused.
//
// Memory ordering: Call raises the count before it reads the revoked flag, and Revoke sets the
// flag before it reads the count (both sequentially consistent), so either the call sees the
// flag and does not run, or Revoke sees the call and waits for it.
class Registration {
public:
    using Clock = std::chrono::steady_clock;

    // Holds a reference to `sink`, and to its IVESKLossSink when it has one, until Revoke.
    Registration(uint32 handle, uint32 cookie, IVESKEventSink* sink);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    uint32 Handle() const { return m_handle; }

    // Calls `call(sink, cookie)` unless the registration is revoked. Any thread.
    template <class Step>
    void Call(Step call)
    {
        m_calls.fetch_add(1);
        if (!m_revoked.load()) {
            const Scope scope(*this);
            call(*m_sink.operator->(), m_cookie);
        }
        if (m_calls.fetch_sub(1) == 1 && m_revoked.load()) m_calls.notify_all();
    }

    // Tells the sink of `count` missing events, when it hears of losses. Any thread.
    void CallLoss(uint64_t count)
    {
        if (!m_lossSink) return;
        Call([this, count](IVESKEventSink&, uint32 cookie) { m_lossSink.operator->()->veskLoss(cookie, count); });
    }

    // Whether the calling thread is inside a call of this registration, where Revoke would wait
    // for itself.
    bool IsCallingHere() const;

    // Shuts the registration, returns once no call of it runs, and releases the sink. Not on a
    // thread that IsCallingHere.
    void Revoke();

    // Whether the calling thread is inside a call of any registration.
    static bool InCall() { return t_innermost != nullptr; }

    // What the control sequence keeps of the sink; only the control sequence touches these.
    enum class Reported { Nothing, Connected, NotConnected };
    Reported publisherState = Reported::Nothing;  // what the sink last heard
    Clock::time_point firstStateDeadline;         // when it hears "NOT CONNECTED" without news

private:
    // The calls in progress on one thread, innermost first: a sink may call into the client,
    // which may call another sink.
    struct Scope {
        explicit Scope(const Registration& registration) : registration(&registration), outer(t_innermost)
        {
            t_innermost = this;
        }
        ~Scope() { t_innermost = outer; }
        const Registration* registration;
        const Scope* outer;
    };
    // constinit: read and written directly, with no call to a thread-local initialiser.
    static inline constinit thread_local const Scope* t_innermost = nullptr;

    const uint32 m_handle;
    const uint32 m_cookie;
    draSmartPointer<IVESKEventSink> m_sink;
    draSmartPointer<IVESKLossSink> m_lossSink;  // null when the sink does not hear of losses
    std::atomic<uint32_t> m_calls{0};  // calls counted in and not yet out
    std::atomic<bool> m_revoked{false};
};

}  // namespace veskcore
