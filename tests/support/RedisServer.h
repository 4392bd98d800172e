#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

// A real redis-server on a free loopback port, started for one test and stopped with it, with
// nothing saved to disk. A server that does not come up within 10 s fails the running test
// with the server's log.
class RedisServer {
public:
    // Starts redis-server on 127.0.0.1 and a free port and waits until it answers. `config` is
    // extra configuration text (ACL users, cluster settings ...) written to the configuration
    // file of its private directory, which is also its working directory.
    explicit RedisServer(const std::string& config = "");
    ~RedisServer();  // stops the server, waits for it and removes its files
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::string Url() const;  // "redis://127.0.0.1:<port>"
    int Port() const;
    pid_t Pid() const;        // -1 while stopped
    std::string Log() const;  // the server's log so far

    // redis-cli against this server, to its end: exit code and output.
    RunResult Cli(const std::vector<std::string>& args) const;

    void Stop();     // SIGTERM, then waits for the process (SIGKILL after 5 s)
    void Kill();     // SIGKILL, then waits for the process
    void Restart();  // stops it if it runs, starts it again on the same port, waits until ready

private:
    bool start();  // false when the server did not come up (the port may have been taken)
    TempDir m_dir;  // configuration, log and working directory
    std::string m_configPath;
    std::string m_logPath;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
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
