/*
 * Runs one thread that sleeps until Revive sets m_wanted, then repeats the attempt until it
 * succeeds or Stop is called. The flags and the set of told reasons are shared under m_mutex,
 * which is released during an attempt so that Revive need not wait for it.
 */
#include "veskcore/Reviver.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "veskbase/StartThread.h"

namespace veskcore {

namespace {

constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kLongestWait{2000};

}  // namespace

Reviver::~Reviver()
{
    Stop();
}

bool Reviver::Start(std::string daemon, Attempt attempt)
{
    m_daemon = std::move(daemon);
    m_attempt = std::move(attempt);
    return StartThread(m_thread, &Reviver::run, this);
}

void Reviver::Revive(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        m_wanted = true;
        say("the connection to " + m_daemon + " has ended: " + reason + "; connecting again", reason);
    }
    m_wake.notify_all();
}

void Reviver::Stop()
{
    // Without a thread to join there is nothing to do, so the destructor may follow an explicit
    // Stop.
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Reviver::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_wanted || m_stopping; });
        std::chrono::milliseconds wait = kFirstWait;
        while (m_wanted && !m_stopping) {
            // Cleared before the attempt, so that a Revive during it sets the flag again and is
            // not lost.
            m_wanted = false;
            lock.unlock();
            std::string reason;
            const bool revived = m_attempt(reason);
            lock.lock();
            if (m_stopping) return;  // an attempt that a stop cut short is no news
            if (revived) {
                // The outage was told: so is its end.
                if (!m_reasons.empty()) fprintf(stderr, "%s: connected again to %s\n", program_invocation_short_name, m_daemon.c_str());
                m_reasons.clear();
                continue;  // unless the new connection has already ended too
            }
            say("cannot connect to " + m_daemon + ": " + reason + "; trying again", reason);
            m_wanted = true;
            // Only a stop cuts this wait short, not a Revive. Failures in a row wait 100, 200,
            // 400, 800, 1600 and from then on 2000 ms.
            m_wake.wait_for(lock, wait, [this] { return m_stopping; });
            wait = std::min(wait * 2, kLongestWait);
        }
        if (m_stopping) return;
    }
}

void Reviver::say(const std::string& line, const std::string& reason)
{
    // Keyed by the reason, not the line: an attempt that fails for the reason Revive gave prints
    // nothing more.
    if (!m_reasons.insert(reason).second) return;
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
}

}  // namespace veskcore
