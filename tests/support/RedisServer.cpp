/*
 * Runs real redis-server processes for tests, singly or joined into a Redis Cluster. TestDaemon
 * handles the port, the process and the log, while the class here supplies the arguments and the
 * expected log lines. The cluster fixture starts all its nodes first, has redis-cli join them and
 * then asks each node for its state.
 */
#include "tests/support/RedisServer.h"


#include <gtest/gtest.h>

#include <chrono>
#include <thread>


namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The file is written even for an empty `config`, because CommandLine() always names it.
RedisServer::RedisServer(const std::string& config) : TestDaemon("redis-server", "server.log")
{
    if (Dir().Path().empty()) return;
    m_configPath = Dir().Write("redis.conf", config);
    Launch();
}

std::string RedisServer::Url() const
{
    return "redis://127.0.0.1:" + std::to_string(Port());
}

RunResult RedisServer::Cli(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {REDIS_CLI_PROGRAM, "-h", "127.0.0.1", "-p", std::to_string(Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

std::vector<std::string> RedisServer::CommandLine()
{
    // Options after the file override it: the test's server never writes a dump, and it runs
    // in the foreground so that the test waits for it.
    return {REDIS_SERVER_PROGRAM, m_configPath, "--bind",       "127.0.0.1", "--port",      std::to_string(Port()),
            "--dir",              Dir().Path(), "--logfile",    LogPath(),   "--save",      "",
            "--appendonly",       "no",         "--daemonize", "no"};
}

// The line holds no port, so it is the search in the current run's log alone that keeps a restart
// from matching an earlier run's line.
std::string RedisServer::ReadyLine() const
{
    return "Ready to accept connections";
}

std::string RedisServer::PortTakenLine() const
{
    return "Could not create server TCP listening socket 127.0.0.1:" + std::to_string(Port());
}

// The nodes must be up before the create command contacts them. redis-cli refuses to create a
// cluster of fewer than three masters.
RedisCluster::RedisCluster(int size)
{
    std::vector<std::string> create = {REDIS_CLI_PROGRAM, "--cluster", "create"};
    for (int i = 0; i < size; ++i) {
        // The cluster bus port must be free too; each node has its own directory for nodes.conf.
        const std::string config = "cluster-enabled yes\ncluster-config-file nodes.conf\ncluster-port " +
                                   std::to_string(FreeLoopbackPort()) + "\n";
        m_servers.push_back(std::make_unique<RedisServer>(config));
        create.push_back("127.0.0.1:" + std::to_string(m_servers.back()->Port()));
    }
    // Answers redis-cli's question about the proposed slot layout, which would otherwise wait for
    // input.
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    const RunResult created = RunProgram(create, {}, 60);
    EXPECT_EQ(created.exitCode, 0) << created.out << created.err;
    WaitUntilOk();
}

// Nodes that are stopped are passed over, so it can be called after stopping one. The 20 s cover
// the whole cluster.
bool RedisCluster::WaitUntilOk()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        bool ok = true;
        for (const auto& server : m_servers)
            if (server->Pid() != -1)
                ok = ok && server->Cli({"cluster", "info"}).out.find("cluster_state:ok") != std::string::npos;
        if (ok) return true;
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the Redis Cluster is not ok after 20 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
