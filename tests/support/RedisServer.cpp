#include "tests/support/RedisServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/NatsServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kReadySeconds = 10;

// Whether a server on `port` answers a PING (with PONG, or a refusal for want of a password).
bool answersPing(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    char reply[64] = {};
    const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          write(fd, "PING\r\n", 6) == 6 && read(fd, reply, sizeof reply - 1) > 0;
    close(fd);
    return answered && (reply[0] == '+' || reply[0] == '-');
}

}  // namespace

RedisServer::RedisServer(const std::string& config) : m_dir("redis")
{
    if (m_dir.Path().empty()) return;
    m_logPath = m_dir.Path() + "/server.log";
    m_configPath = m_dir.Write("redis.conf", config);
    // The port is free when chosen but may be taken before the server binds it.
    for (int attempt = 1;; ++attempt) {
        m_port = FreeLoopbackPort();
        if (start()) return;
        const bool portTaken = Log().find("Address already in use") != std::string::npos;
        if (!portTaken || attempt == 5) break;
        std::filesystem::remove(m_logPath);
    }
    ADD_FAILURE() << "redis-server did not come up on 127.0.0.1:" << m_port << "; its log:\n" << Log();
}

RedisServer::~RedisServer()
{
    Stop();
}

std::string RedisServer::Url() const
{
    return "redis://127.0.0.1:" + std::to_string(m_port);
}

int RedisServer::Port() const
{
    return m_port;
}

pid_t RedisServer::Pid() const
{
    return m_process ? m_process->Pid() : -1;
}

std::string RedisServer::Log() const
{
    return TempDir::Read(m_logPath);
}

RunResult RedisServer::Cli(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {REDIS_CLI_PROGRAM, "-h", "127.0.0.1", "-p", std::to_string(m_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

void RedisServer::Stop()
{
    if (!m_process) return;
    m_process->Terminate();
    m_process.reset();
}

void RedisServer::Kill()
{
    if (!m_process) return;
    m_process->Kill();
    m_process.reset();
}

void RedisServer::Restart()
{
    Stop();
    if (!start())
        ADD_FAILURE() << "redis-server did not come up again on 127.0.0.1:" << m_port << "; its log:\n" << Log();
}

bool RedisServer::start()
{
    // Options after the file override it: the test's server never writes a dump, and it runs
    // in the foreground so that the test waits for it.
    const std::vector<std::string> argv = {REDIS_SERVER_PROGRAM, m_configPath,   "--bind",       "127.0.0.1",
                                           "--port",       std::to_string(m_port), "--dir", m_dir.Path(),
                                           "--logfile",    m_logPath,      "--save",       "",
                                           "--appendonly", "no",           "--daemonize",  "no"};
    m_process = std::make_unique<ChildProcess>(argv);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(kReadySeconds * 1000));
    while (Clock::now() < deadline) {
        if (m_process->Wait(0) != -1) break;
        if (answersPing(m_port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the server wrote before its log was open (a bad option, say) belongs to the log.
    const std::string early = m_process->Stdout() + m_process->Stderr();
    Kill();
    if (!early.empty()) std::ofstream(m_logPath, std::ios::app) << early;
    return false;
}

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
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    const RunResult created = RunProgram(create, {}, 60);
    EXPECT_EQ(created.exitCode, 0) << created.out << created.err;
    WaitUntilOk();
}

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
