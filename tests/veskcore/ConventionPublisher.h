#pragma once

#include <nats/nats.h>

#include <atomic>
#include <string>
#include <thread>

// A publisher that keeps the VESK presence convention by hand, on a libnats connection of its
// own, so that a test decides when it goes and how: it subscribes to _VESK.PRESENCE.<channel>
// and _VESK.PROBE, and announces "up" on _VESK.PUBSTATE.<channel> (header Vesk-Publisher: id)
// at once, every second and on every probe, which it also answers with its id.
class ConventionPublisher {
public:
    ConventionPublisher(const std::string& url, const std::string& channel, const std::string& id);
    ~ConventionPublisher();  // leaves, unless gone already
    ConventionPublisher(const ConventionPublisher&) = delete;
    ConventionPublisher& operator=(const ConventionPublisher&) = delete;

    void Leave();   // announces "down", then disconnects
    void Vanish();  // disconnects without a word, as a killed process does

    // Announces "down" and "up" again `times` times, all at once, as a publisher that restarts
    // over and over in no time.
    void Flicker(int times);

private:
    void run();
    void announce(const char* state, bool flush = true);
    void end(bool sayGoodbye);

    std::string m_channel;
    std::string m_id;
    natsConnection* m_connection = nullptr;
    natsSubscription* m_presence = nullptr;
    natsSubscription* m_probes = nullptr;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};
