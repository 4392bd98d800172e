#include "tests/support/NatsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kReadySeconds = 10;

// A socket bound to 127.0.0.1 and a port of the kernel's choice, not listening; -1 on failure.
int bindLoopbackSocket(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot bind a loopback socket: " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// A socket connected to 127.0.0.1:`port` whose reads give up after a second; -1 on failure.
int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The INFO line that a server on `port` greets a new client with; "" when none comes.
std::string readServerInfo(int port)
{
    int fd = connectLoopback(port);
    if (fd < 0) return "";
    std::string received;
    char buffer[4096];
    while (received.find("\r\n") == std::string::npos) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, got);
    }
    close(fd);
    if (received.rfind("INFO ", 0) != 0 || received.find("\r\n") == std::string::npos) return "";
    return received.substr(0, received.find("\r\n"));
}

// A count from the general report (/varz) of the server monitored on `monitorPort`: "routes",
// "leafnodes"; -1 when it does not answer.
int monitoredCount(int monitorPort, const char* name)
{
    int fd = connectLoopback(monitorPort);
    if (fd < 0) return -1;
    const std::string request = "GET /varz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string received;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
    }
    close(fd);
    const size_t body = received.find("\r\n\r\n");
    if (body == std::string::npos) return -1;
    nlohmann::json report = nlohmann::json::parse(received.substr(body + 4), nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains(name) || !report[name].is_number()) return -1;
    return report[name].get<int>();
}

// How many servers of its cluster (itself included) a server tells its clients about.
int announcedServers(int port)
{
    std::string info = readServerInfo(port);
    if (info.empty()) return 0;
    nlohmann::json fields = nlohmann::json::parse(info.substr(5), nullptr, false);
    if (fields.is_discarded() || !fields.contains("connect_urls")) return 0;
    return static_cast<int>(fields["connect_urls"].size());
}

}  // namespace

int FreeLoopbackPort()
{
    int port = -1;
    int fd = bindLoopbackSocket(&port);
    if (fd >= 0) close(fd);
    return port;
}

bool LoopbackPortAccepts(int port)
{
    const int fd = connectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

NatsServer::NatsServer(const std::string& config) : m_dir("nats")
{
    if (m_dir.Path().empty()) return;
    m_logPath = m_dir.Path() + "/server.log";
    if (!config.empty()) m_configPath = m_dir.Write("server.conf", config);
    // The port is free when chosen but may be taken before the server binds it.
    for (int attempt = 1;; ++attempt) {
        m_port = FreeLoopbackPort();
        if (start()) return;
        bool portTaken =
            Log().find("Error listening on port: 127.0.0.1:" + std::to_string(m_port)) != std::string::npos;
        if (!portTaken || attempt == 5) break;
        std::filesystem::remove(m_logPath);
    }
    ADD_FAILURE() << "nats-server did not come up on 127.0.0.1:" << m_port << "; its log:\n" << Log();
}

NatsServer::~NatsServer()
{
    Stop();
}

std::string NatsServer::Url() const
{
    return "nats://127.0.0.1:" + std::to_string(m_port);
}

int NatsServer::Port() const
{
    return m_port;
}

pid_t NatsServer::Pid() const
{
    return m_process ? m_process->Pid() : -1;
}

std::string NatsServer::Log() const
{
    return TempDir::Read(m_logPath);
}

void NatsServer::Stop()
{
    if (!m_process) return;
    Resume();
    m_process->Terminate();
    m_process.reset();
}

void NatsServer::Kill()
{
    if (!m_process) return;
    m_process->Kill();
    m_process.reset();
    m_paused = false;
}

void NatsServer::Restart()
{
    Stop();
    if (!start())
        ADD_FAILURE() << "nats-server did not come up again on 127.0.0.1:" << m_port << "; its log:\n"
                      << Log();
}

void NatsServer::Restart(const std::string& config)
{
    Stop();
    if (m_configPath.empty()) m_configPath = m_dir.Path() + "/server.conf";
    std::ofstream(m_configPath) << config;
    Restart();
}

bool NatsServer::Reload(const std::string& config)
{
    static const std::string kReloaded = "Reloaded server configuration";
    if (!m_process || m_configPath.empty()) {
        ADD_FAILURE() << "only a running nats-server started with a configuration reloads one";
        return false;
    }
    const auto reloads = [this] {
        size_t count = 0;
        const std::string log = Log();
        for (size_t at = log.find(kReloaded); at != std::string::npos; at = log.find(kReloaded, at + 1)) ++count;
        return count;
    };
    const size_t before = reloads();
    std::ofstream(m_configPath) << config;
    m_process->Signal(SIGHUP);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (reloads() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "nats-server did not reload its configuration; its log:\n" << Log();
    return false;
}

void NatsServer::Pause()
{
    if (!m_process || m_paused) return;
    if (!m_process->Stop()) ADD_FAILURE() << "nats-server on port " << m_port << " did not stop at SIGSTOP";
    m_paused = true;
}

void NatsServer::Resume()
{
    if (!m_process || !m_paused) return;
    if (!m_process->Continue()) ADD_FAILURE() << "nats-server on port " << m_port << " did not go on at SIGCONT";
    m_paused = false;
}

bool NatsServer::start()
{
    std::vector<std::string> argv = {NATS_SERVER_PROGRAM,    "-a", "127.0.0.1", "-p",
                                     std::to_string(m_port), "-l", m_logPath};
    if (!m_configPath.empty()) {
        argv.push_back("-c");
        argv.push_back(m_configPath);
    }
    // A restarted server appends to its log, and another test's server may answer on a port
    // that this one failed to bind: only this run's own word that it listens tells that it is up.
    const std::string listening = "Listening for client connections on 127.0.0.1:" + std::to_string(m_port);
    const std::size_t logStart = Log().size();
    m_process = std::make_unique<ChildProcess>(argv);
    Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int>(kReadySeconds * 1000));
    while (Clock::now() < deadline) {
        if (m_process->Wait(0) != -1) break;
        if (Log().find(listening, logStart) != std::string::npos && !readServerInfo(m_port).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the server wrote before its log was open (a bad option, say) belongs to the log.
    std::string early = m_process->Stderr();
    Kill();
    if (!early.empty()) std::ofstream(m_logPath, std::ios::app) << early;
    return false;
}

NatsCluster::NatsCluster(int size, const std::string& config, Announcing announcing) : m_announcing(announcing)
{
    // Every route and monitoring port stays bound until its own server starts, so that no
    // other server of the cluster picks it as its client port.
    std::vector<int> routePorts(size, -1);
    std::vector<int> reserved(size, -1);
    std::vector<int> reservedMonitors(size, -1);
    m_monitorPorts.assign(size, -1);
    for (int i = 0; i < size; ++i) {
        reserved[i] = bindLoopbackSocket(&routePorts[i]);
        reservedMonitors[i] = bindLoopbackSocket(&m_monitorPorts[i]);
    }
    for (int i = 0; i < size; ++i) {
        std::string text =
            "cluster {\n  name: vesk-test\n  listen: 127.0.0.1:" + std::to_string(routePorts[i]) + "\n";
        if (announcing == Unadvertised) text += "  no_advertise: true\n";
        text += "  routes: [\n";
        for (int j = 0; j < size; ++j) {
            if (j != i) text += "    nats-route://127.0.0.1:" + std::to_string(routePorts[j]) + "\n";
        }
        text += "  ]\n}\nhttp: 127.0.0.1:" + std::to_string(m_monitorPorts[i]) + "\n" + config;
        for (int fd : {reserved[i], reservedMonitors[i]})
            if (fd >= 0) close(fd);
        m_servers.push_back(std::make_unique<NatsServer>(text));
    }
    WaitForRoutes();
}

NatsCluster::~NatsCluster() = default;

int NatsCluster::Size() const
{
    return static_cast<int>(m_servers.size());
}

NatsServer& NatsCluster::Server(int index)
{
    return *m_servers.at(index);
}

std::string NatsCluster::Url(int index) const
{
    return m_servers.at(index)->Url();
}

std::string NatsCluster::Urls() const
{
    std::string urls;
    for (const auto& server : m_servers) {
        if (!urls.empty()) urls += ',';
        urls += server->Url();
    }
    return urls;
}

bool NatsCluster::WaitForRoutes(double seconds)
{
    int running = 0;
    for (const auto& server : m_servers) running += server->Pid() != -1;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (int i = 0; i < Size(); ++i) {
        if (m_servers[i]->Pid() == -1) continue;
        int routes = 0;
        int announced = 0;
        while ((routes = monitoredCount(m_monitorPorts[i], "routes")) != running - 1 ||
               (m_announcing == Advertised && (announced = announcedServers(m_servers[i]->Port())) != running)) {
            if (Clock::now() >= deadline) {
                ADD_FAILURE() << "cluster server " << i << " has " << routes << " routes and announces " << announced
                              << " servers, with " << running << " running; its log:\n"
                              << m_servers[i]->Log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

NatsHubAndLeaf::NatsHubAndLeaf()
{
    // Both ports stay bound until the hub starts, so that neither server picks one as its
    // client port.
    int leafPort = -1;
    int monitorPort = -1;
    const int reservedLeaf = bindLoopbackSocket(&leafPort);
    const int reservedMonitor = bindLoopbackSocket(&monitorPort);
    for (int fd : {reservedLeaf, reservedMonitor})
        if (fd >= 0) close(fd);
    m_hub = std::make_unique<NatsServer>("leafnodes {\n  listen: 127.0.0.1:" + std::to_string(leafPort) +
                                         "\n}\nhttp: 127.0.0.1:" + std::to_string(monitorPort) + "\n");
    m_leaf = std::make_unique<NatsServer>("leafnodes {\n  remotes: [ { url: \"nats-leaf://127.0.0.1:" +
                                          std::to_string(leafPort) + "\" } ]\n}\n");
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(kReadySeconds * 1000));
    while (monitoredCount(monitorPort, "leafnodes") != 1) {
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "the leaf node did not join its hub; the hub's log:\n"
                          << m_hub->Log() << "the leaf node's log:\n"
                          << m_leaf->Log();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
