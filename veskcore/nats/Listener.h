#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <nats/nats.h>

namespace veskcore {

class NatsTransport;

// A callback subscription whose end can be waited for, and which can be made again on a new
// connection when the library gives its connection up.
//
// In libnats 3.4 neither natsSubscription_Unsubscribe nor natsSubscription_Destroy waits for a
// callback in progress, a callback may even start after Unsubscribe returned, and destroying a
// subscription while messages flow can crash the connection's reader thread. So Stop
// unsubscribes and waits for the completion callback of every natsSubscription it made, the
// last callback each makes; the natsSubscriptions themselves go to the transport, which
// destroys them once its connections are closed.
//
// Never Stop from a callback of the library: the completion callback may have to run on the
// very thread that waits for it.
class Listener {
public:
    Listener() = default;
    ~Listener();  // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Subscribes `handler` (called with `closure`) to `subject` on the transport's connection,
    // with the pending limits of the backlog's budget (see Budget).
    natsStatus Start(NatsTransport& transport, const char* subject, natsMsgHandler handler, void* closure);

    // Subscribes again on the transport's connection, which has replaced the one the library
    // closed, and with it every subscription of ours. Nothing when not started or stopping.
    natsStatus Restart();

    // Subscribes again on the present connection, in place of a subscription that the server
    // dropped (it refused it), which is given up. Nothing when not started or stopping.
    natsStatus Resubscribe();

    // The library's id of the present subscription (the server's "sid"), 0 when there is none.
    int64_t Id();

    // Unsubscribes without waiting, so that several listeners can end at the same time.
    void Unsubscribe();

    // Unsubscribes and returns once no callback runs or will run. Does nothing when not started.
    void Stop();

    // The messages that the library dropped from its queue for this subscription, on the
    // present connection.
    uint64_t Dropped();

private:
    natsStatus subscribe();  // under m_mutex

    // Runs on the library's delivery thread of a subscription, after its last message.
    static void onComplete(void* closure);

    NatsTransport* m_transport = nullptr;
    std::string m_subject;
    natsMsgHandler m_handler = nullptr;
    void* m_closure = nullptr;

    std::mutex m_mutex;
    std::condition_variable m_completed;
    natsSubscription* m_subscription = nullptr;  // guarded by m_mutex
    uint64_t m_made = 0;                         // guarded by m_mutex; with a completion to come
    uint64_t m_complete = 0;                     // guarded by m_mutex
    uint64_t m_droppedHere = 0;                  // guarded by m_mutex; as last read from the library
    uint64_t m_droppedBefore = 0;                // guarded by m_mutex; on earlier connections
    bool m_unsubscribed = false;                 // guarded by m_mutex
};

}  // namespace veskcore
