#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "veskcore/Transport.h"

namespace veskcore {

class Event;

// The thread that hands events on to the feeds, apart from libmosquitto's network thread: that
// thread must stay free to read the broker's answers while a sink's call runs, since a sink may
// subscribe from the call of an event. Events wait here in the order received, charged to the
// backlog's budget already. Each feed is known by the serial of its subscription.
class Delivery {
public:
    Delivery() = default;
    ~Delivery();  // stops
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    bool Start();
    // Once nothing posts any more: what still waits is released undelivered.
    void Stop();

    void Enter(uint64_t serial, ChannelFeed& feed);
    // Returns once the feed is not in a call and gets none any more. Not on the delivery thread.
    void Leave(uint64_t serial);

    // Takes over the reference to `event`, for the feed of `serial`.
    void Post(uint64_t serial, Event* event);

    // One event of `serial` lost before it was made, for its feed to hear in the order of its
    // events; a run of losses waits as one entry.
    void PostLoss(uint64_t serial);

private:
    struct Item {
        uint64_t serial;
        Event* event;   // null for a loss
        uint64_t lost;  // of a loss
    };

    void run();

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::condition_variable m_called;
    std::vector<Item> m_items;                // guarded by m_mutex
    std::map<uint64_t, ChannelFeed*> m_feeds;  // guarded by m_mutex
    uint64_t m_inCall = 0;                    // guarded by m_mutex; the serial whose feed is in a call, or 0
    bool m_stopping = false;                  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace veskcore
