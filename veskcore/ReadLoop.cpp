#include "veskcore/ReadLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "veskcore/Backlog.h"

namespace veskcore {

namespace {

// Reading pauses above the first mark and goes on below the second. A queued event costs
// about 150 bytes, a message in the library about 200: a pause begins at 10 to 15 MB.
constexpr uint64_t kPauseAbove = 65536;
constexpr uint64_t kResumeBelow = 32768;
// Far below the daemon's default write deadline of 10 s (2 s in older releases).
constexpr std::chrono::milliseconds kLongestPause{500};
// While paused: how often the backlog is looked at again, and how long nothing may be handed
// to our callbacks before the library's count of unhanded messages is known to be stale.
constexpr int kPausedPollMs = 1;
constexpr std::chrono::milliseconds kQuietDelivery{100};

}  // namespace

ReadLoop::~ReadLoop()
{
    Stop();
}

bool ReadLoop::Start()
{
    m_wakeFd = eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0) return false;
    if (natsStatistics_Create(&m_statistics) != NATS_OK) return false;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

natsStatus ReadLoop::UseFor(natsOptions* options)
{
    return natsOptions_SetEventLoop(options, this, &ReadLoop::onAttach, &ReadLoop::onRead, &ReadLoop::onWrite,
                                    &ReadLoop::onDetach);
}

void ReadLoop::Stop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
    }
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = -1;
    natsStatistics_Destroy(m_statistics);
    m_statistics = nullptr;
}

ReadLoop::RoundTrip::RoundTrip(ReadLoop& loop) : m_loop(loop)
{
    m_loop.m_roundTrips.fetch_add(1);
    m_loop.wake();
}

ReadLoop::RoundTrip::~RoundTrip()
{
    m_loop.m_roundTrips.fetch_sub(1);
}

natsStatus ReadLoop::onAttach(void** userData, void* loop, natsConnection* connection, natsSock socket)
{
    ReadLoop* self = static_cast<ReadLoop*>(loop);
    *userData = self;
    self->change([connection, socket](ReadLoop& reader) {
        reader.m_connection = connection;
        reader.m_socket = socket;
        ++reader.m_socketNumber;
        reader.m_reading = true;
        reader.m_writing = false;
    });
    return NATS_OK;
}

natsStatus ReadLoop::onRead(void* userData, bool add)
{
    static_cast<ReadLoop*>(userData)->change([add](ReadLoop& self) { self.m_reading = add; });
    return NATS_OK;
}

natsStatus ReadLoop::onWrite(void* userData, bool add)
{
    static_cast<ReadLoop*>(userData)->change([add](ReadLoop& self) { self.m_writing = add; });
    return NATS_OK;
}

natsStatus ReadLoop::onDetach(void* userData)
{
    static_cast<ReadLoop*>(userData)->change([](ReadLoop& self) {
        self.m_socket = -1;
        ++self.m_socketNumber;
    });
    return NATS_OK;
}

template <class Step>
void ReadLoop::change(Step step)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        step(*this);
    }
    wake();
}

void ReadLoop::wake()
{
    // The loop's own thread looks at what changed before it polls again.
    if (std::this_thread::get_id() == m_threadId.load(std::memory_order_relaxed)) return;
    const uint64_t one = 1;
    ssize_t written = write(m_wakeFd, &one, sizeof one);
    (void)written;  // a full counter wakes the thread as well
}

void ReadLoop::run()
{
    m_threadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
        natsConnection* connection;
        int socket;
        uint64_t socketNumber;
        bool reading, writing;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
            connection = m_connection;
            socket = m_socket;
            socketNumber = m_socketNumber;
            reading = m_reading;
            writing = m_writing;
        }
        const bool pause = socket >= 0 && reading && paused(connection, Clock::now());
        const short wanted = static_cast<short>((reading && !pause ? POLLIN : 0) | (writing ? POLLOUT : 0));
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {socket, wanted, 0}};
        // A socket polled for nothing would still report its hang-up, again and again.
        const nfds_t count = socket >= 0 && wanted != 0 ? 2 : 1;
        if (count < 2) m_draining = false;  // there is nothing to take in
        // While someone waits for the daemon's answer the thread does not sleep: the request
        // and the answer then pass at once, not after a wake-up each.
        const bool busy = m_draining || (count == 2 && m_roundTrips.load() > 0);
        const int timeout = pause ? kPausedPollMs : (busy ? 0 : -1);
        if (poll(fds, count, timeout) < 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t wakeUps;
            ssize_t read = ::read(m_wakeFd, &wakeUps, sizeof wakeUps);
            (void)read;
        }
        if (count < 2) continue;
        const short ready = fds[1].revents;
        if (ready & POLLNVAL) {
            forget(socketNumber);
            continue;
        }
        if (m_draining && !(ready & POLLIN)) m_draining = false;
        if (ready & (POLLIN | POLLERR | POLLHUP)) {
            natsConnection_ProcessReadEvent(connection);
            // A socket that the library has given up stays silent until it attaches the next
            // one: polled on, it would report its end without pause.
            if (natsConnection_IsReconnecting(connection) || natsConnection_IsClosed(connection)) forget(socketNumber);
        }
        if (ready & POLLOUT) natsConnection_ProcessWriteEvent(connection);
    }
}

void ReadLoop::forget(uint64_t socketNumber)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socketNumber == socketNumber) m_socket = -1;
}

uint64_t ReadLoop::unhandedMessages(natsConnection* connection)
{
    uint64_t read = 0;
    if (natsConnection_GetStats(connection, m_statistics) != NATS_OK ||
        natsStatistics_GetCounts(m_statistics, &read, nullptr, nullptr, nullptr, nullptr) != NATS_OK)
        return 0;
    const uint64_t accounted = backlog::handedMessages.load(std::memory_order_relaxed) + m_unseenMessages;
    return read > accounted ? read - accounted : 0;
}

bool ReadLoop::paused(natsConnection* connection, Clock::time_point now)
{
    if (m_roundTrips.load() > 0) {  // someone waits for the daemon's answer
        m_paused = false;
        return false;
    }
    if (m_draining) return false;
    const uint64_t handed = backlog::handedMessages.load(std::memory_order_relaxed);
    if (!m_paused) {
        if (backlog(connection) <= kPauseAbove) return false;
        m_paused = true;
        m_pausedAt = now;
        m_handedAtCheck = handed;
        m_handedChangedAt = now;
        return true;
    }
    if (handed != m_handedAtCheck) {
        m_handedAtCheck = handed;
        m_handedChangedAt = now;
    } else if (now - m_handedChangedAt >= kQuietDelivery) {
        // The library hands out what it holds without delay, so after a quiet spell it holds
        // nothing: what its count still has never reaches a callback of ours (a message for
        // a subscription that just ended, an answer to the channel list's requests).
        m_unseenMessages += unhandedMessages(connection);
    }
    if (backlog(connection) < kResumeBelow) {
        m_paused = false;
        return false;
    }
    if (now - m_pausedAt >= kLongestPause) {
        m_paused = false;
        m_draining = true;
        return false;
    }
    return true;
}

uint64_t ReadLoop::backlog(natsConnection* connection)
{
    const int64_t events = backlog::liveEvents.load(std::memory_order_relaxed);
    return unhandedMessages(connection) + static_cast<uint64_t>(std::max<int64_t>(events, 0));
}

}  // namespace veskcore
