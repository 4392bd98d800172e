#pragma once

#include <atomic>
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
//
// The library keeps a queue for each subscription, bounded by its pending limits, and reads the
// daemon's socket without pause: the queues of all the event subscriptions share one part of
// the backlog's budget (see Budget::LibraryMessageLimit), half spread evenly among them, half
// lent to those whose queue fills (Fit), so that one busy channel among many quiet ones may take
// nearly all of it. Each keeps room for one message of the largest size the daemon passes
// beyond its part. Other subscriptions (the publishers' states, the transport's own replies)
// carry small messages: each has small limits of its own.
class Listener {
public:
    // What the subscription carries: its events, or small messages of the convention's.
    enum class Carries { Events, Convention };

    Listener() = default;
    ~Listener();  // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Subscribes `handler` (called with `closure`) to `subject` on the transport's connection,
    // with its share of the backlog's budget as pending limits.
    natsStatus Start(NatsTransport& transport, const char* subject, natsMsgHandler handler, void* closure,
                     Carries carries = Carries::Events);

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

    // The messages that wait in the library's queue of this subscription.
    uint64_t Pending();

    // Lends this subscription's queue, which holds `pendingMessages` and `pendingBytes`, more of
    // the share when it is half full, or gives back what it lent once the queue has drained. On
    // the delivery thread, in a callback of `subscription`'s.
    void Fit(natsSubscription* subscription, int pendingMessages, int pendingBytes);

    // Sets the limits of its present subscription anew, after the share's spread changed.
    void Spread();

private:
    natsStatus subscribe();  // under m_mutex
    natsStatus setLimits(natsSubscription* subscription);  // its share as pending limits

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
    Carries m_carries = Carries::Events;
    bool m_inShare = false;                      // guarded by m_mutex; counted in the share's spread
    // What the share lent its queue beyond its even part; only Fit changes them.
    std::atomic<int64_t> m_lentMessages{0};
    std::atomic<int64_t> m_lentBytes{0};
};

}  // namespace veskcore
