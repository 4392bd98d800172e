/*
 * Posting threads append to a queue under one mutex, and a single thread takes the whole queue as
 * a batch and works through it, unlocked during each call into a feed or an event. The feed map
 * and the serial now in a call share that mutex, which lets Leave shut a feed out and then wait
 * for a call already begun.
 */
#include "veskcore/mqtt/Delivery.h"

#include "veskbase/StartThread.h"
#include "veskcore/Event.h"

namespace veskcore {

Delivery::~Delivery()
{
    Stop();
}

bool Delivery::Start()
{
    return StartThread(m_thread, [this] { run(); });
}

void Delivery::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_posted.notify_all();
    // Joined before the queue is touched: the loop below takes no lock. A second Stop finds
    // nothing to join or release.
    if (m_thread.joinable()) m_thread.join();
    for (const Item& item : m_items)
        if (item.event != nullptr) item.event->Release();
    m_items.clear();
}

void Delivery::Enter(uint64_t serial, ChannelFeed& feed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feeds[serial] = &feed;
}

void Delivery::Leave(uint64_t serial)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto known = m_feeds.find(serial);
    if (known == m_feeds.end()) return;
    ChannelFeed* const feed = known->second;
    m_feeds.erase(known);
    // The feed is out of the map already, so no new call can begin; the wait gives up the mutex,
    // which run needs to clear m_inCall.
    m_called.wait(lock, [&] { return m_inCall != serial; });
    // The losses that still wait are counted all the same.
    uint64_t lost = 0;
    for (const Item& item : m_items)
        if (item.event == nullptr && item.serial == serial) lost += item.lost;
    lock.unlock();
    if (lost != 0) feed->Lost(lost);
}

void Delivery::Post(uint64_t serial, Event* event)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = m_items.empty();
        m_items.push_back({serial, event, 0});
    }
    // The thread waits only for an empty queue: a burst wakes it once.
    if (wasEmpty) m_posted.notify_one();
}

void Delivery::PostLoss(uint64_t serial)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = m_items.empty();
        // Three losses in a row for serial 5 make one entry with lost = 3; an entry of another
        // serial or an event in between starts a new one.
        if (!wasEmpty && m_items.back().event == nullptr && m_items.back().serial == serial)
            ++m_items.back().lost;
        else
            m_items.push_back({serial, nullptr, 1});
    }
    if (wasEmpty) m_posted.notify_one();
}

void Delivery::run()
{
    std::vector<Item> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_posted.wait(lock, [this] { return m_stopping || !m_items.empty(); });
        // Checked only between batches: one already taken is finished first.
        if (m_stopping) return;
        // Posts made during the batch go to the emptied m_items, so they never disturb the
        // iteration.
        batch.swap(m_items);
        for (const Item& item : batch) {
            // Looked up afresh for each item, as Leave may have run while the mutex was free;
            // without a feed the event is just released.
            const auto known = m_feeds.find(item.serial);
            if (known != m_feeds.end()) {
                ChannelFeed* const feed = known->second;  // stays until Leave sees the call end
                m_inCall = item.serial;
                lock.unlock();
                if (item.event != nullptr) feed->Deliver(item.event);
                else feed->Lost(item.lost);
                lock.lock();
                m_inCall = 0;
                m_called.notify_all();
            }
            if (item.event == nullptr) continue;
            lock.unlock();
            item.event->Release();
            lock.lock();
        }
        batch.clear();
    }
}

}  // namespace veskcore
