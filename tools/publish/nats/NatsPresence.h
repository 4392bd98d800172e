#pragma once

#include <nats/nats.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/publish/Bus.h"

// The publisher's side of the presence convention on NATS. It subscribes to _VESK.PRESENCE.<channel>,
// which makes the channel known to the daemon, and to _VESK.PROBE; it says "up" on
// _VESK.PUBSTATE.<channel> (header Vesk-Publisher: <id>) at the start, whenever asked and on
// every probe, which it also answers with its id; it says "down" at the end, and nothing after.
class NatsPresence final : public PublisherPresence {
public:
    NatsPresence(natsConnection* connection, std::string id, const std::vector<std::string>& channels);
    NatsPresence(const NatsPresence&) = delete;
    NatsPresence& operator=(const NatsPresence&) = delete;

    bool Start() override;
    void Announce() override;
    void Close() override;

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
