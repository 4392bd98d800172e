#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestDaemon.h"

// A real redis-server on a free loopback port, started for one test and stopped with it, with
// nothing saved to disk. A server that does not come up within 10 s fails the running test
// with the server's log.
class RedisServer : public TestDaemon {
public:
    // Starts redis-server on 127.0.0.1 and a free port and waits until it answers. `config` is
    // extra configuration text (ACL users, cluster settings ...) written to the configuration
    // file of its private directory, which is also its working directory.
    explicit RedisServer(const std::string& config = "");

    std::string Url() const override;  // "redis://127.0.0.1:<port>"

    // redis-cli against this server, to its end: exit code and output.
    RunResult Cli(const std::vector<std::string>& args) const;

private:
    std::vector<std::string> CommandLine() override;
    std::string ReadyLine() const override;
    std::string PortTakenLine() const override;

    std::string m_configPath;
};

// Three (or `size`) redis-servers made into one Redis Cluster of masters without replicas by
// redis-cli --cluster create; the constructor waits until every node says the cluster is ok.
class RedisCluster {
public:
    explicit RedisCluster(int size = 3);
    RedisCluster(const RedisCluster&) = delete;
    RedisCluster& operator=(const RedisCluster&) = delete;

    int Size() const { return static_cast<int>(m_servers.size()); }
    RedisServer& operator[](int index) { return *m_servers[index]; }

    // Waits until every running node says cluster_state:ok; false (and a test failure) after 20 s.
    bool WaitUntilOk();

private:
    std::vector<std::unique_ptr<RedisServer>> m_servers;
};
