#pragma once

#include <condition_variable>
#include <mutex>

#include <nats/nats.h>

namespace veskcore {

class Connector;

// A callback subscription whose end can be waited for.
//
// In libnats 3.4 neither natsSubscription_Unsubscribe nor natsSubscription_Destroy waits for a
// callback in progress, a callback may even start after Unsubscribe returned, and destroying a
// subscription while messages flow can crash the connection's reader thread. So Stop
// unsubscribes and waits for the subscription's completion callback, the last callback it
// makes; the natsSubscription itself goes to the connector, which destroys it once the
// connection is closed.
//
// Never Stop from a callback of the library: the completion callback may have to run on the
// very thread that waits for it.
class Listener {
public:
    Listener() = default;
    ~Listener();  // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Subscribes `handler` (called with `closure`) to `subject`, once, without pending limits: the
    // backlog belongs to the program, not to the library, which would drop messages silently.
    natsStatus Start(Connector& connector, const char* subject, natsMsgHandler handler, void* closure);

    // Unsubscribes without waiting, so that several listeners can end at the same time.
    void Unsubscribe();

    // Unsubscribes and returns once no callback runs or will run. Does nothing when not started.
    void Stop();

private:
    // Runs on the library's delivery thread of this subscription, after its last message.
    static void onComplete(void* closure);

    Connector* m_connector = nullptr;
    natsSubscription* m_subscription = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_completed;
    bool m_complete = false;  // guarded by m_mutex
    bool m_unsubscribed = false;
};

}  // namespace veskcore
