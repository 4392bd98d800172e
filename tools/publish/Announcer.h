#pragma once

#include <thread>

#include "tools/publish/Bus.h"
#include "tools/publish/StopRequest.h"

// Says "up" through a presence once a second, on a thread of its own, while it lives.
class Announcer {
public:
    explicit Announcer(PublisherPresence* presence);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

private:
    StopRequest m_stop;
    std::thread m_thread;  // declared last: it uses m_stop
};
