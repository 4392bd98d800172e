#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestDaemon.h"

// A real nats-server on a free loopback port, started for one test and stopped with it.
// A server that does not come up within 10 s fails the running test with the server's log.
class NatsServer : public TestDaemon {
public:
    // Starts nats-server on 127.0.0.1 and a free port and waits until it accepts clients.
    // `config` is extra configuration text (accounts, authorization, tls, cluster ...)
    // written to a file of its own and passed with -c.
    explicit NatsServer(const std::string& config = "");

    std::string Url() const override;  // "nats://127.0.0.1:<port>"

    using TestDaemon::Restart;
    // Restart() with `config` in place of the extra configuration given so far.
    void Restart(const std::string& config);

    // Writes `config` in place of the extra configuration given so far and has the running
    // server reload it (SIGHUP), keeping its clients' connections; returns once the server's
    // log says it reloaded. False, with a test failure and the log, when it did not in 10 s.
    bool Reload(const std::string& config);

private:
    std::vector<std::string> CommandLine() override;
    std::string ReadyLine() const override;
    std::string PortTakenLine() const override;

    std::string m_configPath;
};

// nats-servers on loopback, routed into one cluster (every server lists every other as a
// route). `config` is added to the configuration of each server.
class NatsCluster {
public:
    // Whether the members tell their clients of each other; Unadvertised sets the cluster's
    // no_advertise, so that a client knows only the server it connected to.
    enum Announcing { Advertised, Unadvertised };

    explicit NatsCluster(int size = 3, const std::string& config = "", Announcing announcing = Advertised);
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    int Size() const;
    NatsServer& Server(int index);
    NatsServer& operator[](int index) { return Server(index); }
    std::string Url(int index) const;
    std::string Urls() const;  // every server's URL, comma-separated (for VESK_DAEMON)

    // Waits until every running server has its routes to all running members up and, in an
    // advertised cluster, announces them all to its clients. The constructor waits so; call
    // it again after stopping or restarting a member. False (and a test failure) after
    // `seconds`.
    bool WaitForRoutes(double seconds = 10);

private:
    Announcing m_announcing;
    std::vector<std::unique_ptr<NatsServer>> m_servers;
    std::vector<int> m_monitorPorts;  // each member's monitoring port, which counts its routes
};

// A nats-server on loopback (the hub) and a second one joined to it as a leaf node. The
// constructor waits until the hub has the leaf node's connection.
class NatsHubAndLeaf {
public:
    NatsHubAndLeaf();
    NatsHubAndLeaf(const NatsHubAndLeaf&) = delete;
    NatsHubAndLeaf& operator=(const NatsHubAndLeaf&) = delete;

    NatsServer& Hub() { return *m_hub; }
    NatsServer& Leaf() { return *m_leaf; }

private:
    std::unique_ptr<NatsServer> m_hub;
    std::unique_ptr<NatsServer> m_leaf;
};
