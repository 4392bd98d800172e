#pragma once

#include <nats/nats.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/publish/StopRequest.h"

// The publisher's side of the presence convention. It subscribes to _VESK.PRESENCE.<channel>,
// which makes the channel known to the daemon, and to _VESK.PROBE; it says "up" on
// _VESK.PUBSTATE.<channel> (header Vesk-Publisher: <id>) at the start, whenever asked and on
// every probe, which it also answers with its id; it says "down" at the end, and nothing after.
class Presence {
public:
    Presence(natsConnection* connection, std::string id, const std::vector<std::string>& channels);
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // Subscribes and says "up"; false, with the last error set, when a subscription fails.
    bool Start();

    void Announce();  // "up", while present

    // "down" if it said "up"; probes and announcements from now on go unanswered.
    void Close();

    // Once the connection is closed, so that no message arrives meanwhile.
    void DestroySubscriptions();

private:
    // Runs on the client library's delivery thread of the probe subscription.
    static void onProbe(natsConnection*, natsSubscription*, natsMsg* message, void* closure);

    // Called with m_mutex held, which keeps every "up" ahead of the "down".
    void publishState(const char* state);

    natsConnection* m_connection;
    const std::string m_id;
    std::vector<std::string> m_stateSubjects;
    std::vector<std::string> m_presenceSubjects;
    std::vector<natsSubscription*> m_subscriptions;  // the main thread's only
    std::mutex m_mutex;
    bool m_present = false;  // guarded by m_mutex: from Start until Close
};

// Says "up" through a presence once a second, on a thread of its own, while it lives.
class Announcer {
public:
    explicit Announcer(Presence* presence);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

private:
    StopRequest m_stop;
    std::thread m_thread;  // declared last: it uses m_stop
};
