#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/publish/Bus.h"
#include "veskbase/nats/NatsAuthentication.h"
#include "tools/publish/nats/NatsPresence.h"

// vesk-publish on NATS, written on the NATS C client directly, so that it checks the bus client
// from outside. The connection reconnects without end once made.
class NatsBus final : public Bus {
public:
    static std::unique_ptr<Bus> Connect(const veskcore::DaemonUrls& daemon);
    ~NatsBus() override;

    bool CheckEventSize(const Settings& settings) override;
    std::unique_ptr<ChannelEvents> Events(const Settings& settings, const std::string& channel) override;
    PublisherPresence& Presence(const std::string& id, const std::vector<std::string>& channels) override;
    bool Flush() override;
    unsigned long long Dropped() const override { return 0; }  // the library holds them for its next connection

private:
    std::string m_publisher;  // the id given to Presence, which the events carry
    NatsBus(const veskcore::DaemonUrls& daemon, std::unique_ptr<veskcore::Authentication> authentication,
            natsConnection* connection);

    const veskcore::DaemonUrls m_daemon;
    // Read by the library's callbacks at every connection: it goes after the connection.
    const std::unique_ptr<veskcore::Authentication> m_authentication;
    natsConnection* const m_connection;
    std::unique_ptr<NatsPresence> m_presence;  // its subscriptions go once the connection is closed
};

// Sets the last error to "<what>: <the client library's reason>", the secrets of `daemon`
// masked wherever they appear, and gives back false.
bool FailWith(const std::string& what, natsStatus status, const veskcore::DaemonUrls& daemon);
