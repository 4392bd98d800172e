/*
 * Takes and releases the references to one sink; Revoke lets go of them only after the count of
 * calls in progress has fallen to zero.
 */
#include "veskcore/Registration.h"

namespace veskcore {

Registration::Registration(uint32 handle, uint32 cookie, IVESKEventSink* sink) : m_handle(handle), m_cookie(cookie)
{
    m_sink.Attach(sink);
    if (sink != nullptr) sink->QueryInterface("IVESKLossSink", reinterpret_cast<void**>(&m_lossSink));
}

bool Registration::IsCallingHere() const
{
    for (const Scope* scope = t_innermost; scope != nullptr; scope = scope->outer)
        if (scope->registration == this) return true;
    return false;
}

void Registration::Revoke()
{
    m_revoked.store(true);
    // The wait may end with a count that is not zero yet, say 2 become 1, so it is loaded and
    // tested again.
    for (uint32_t calls = m_calls.load(); calls != 0; calls = m_calls.load()) m_calls.wait(calls);
    if (!!m_lossSink) m_lossSink.Release();
    m_sink.Release();  // no call reads it any more: each reads the flag first
}

}  // namespace veskcore
