/*
 * Runs real nats-server processes for tests: one alone, several routed into a cluster, or a hub
 * with a leaf node. The TestDaemon base picks the client port, launches the process and watches
 * its log, while NatsServer supplies the command line and the log lines to look for. The two
 * multi-server fixtures choose their link and monitoring ports first, write them into
 * configuration text, start the servers one after another and then poll until the links are up.
 * That polling uses plain sockets, to the monitoring port for link counts and to the client port
 * for the greeting.
 */
#include "tests/support/NatsServer.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLeafSeconds = 10;

// A socket connected to 127.0.0.1:`port` whose reads give up after a second; -1 on failure.
int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The timeout holds for each read, so a server that accepts but stays silent delays a polling
    // loop by about a second a try instead of hanging it.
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
    // TCP may deliver the greeting in pieces, so reading goes on until a line end is in; a closed
    // connection, an error or the timeout ends it early.
    while (received.find("\r\n") == std::string::npos) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, got);
    }
    close(fd);
    // A greeting cut short counts as none, because the caller parses what follows "INFO " as
    // complete JSON.
    if (received.rfind("INFO ", 0) != 0 || received.find("\r\n") == std::string::npos) return "";
    return received.substr(0, received.find("\r\n"));
}

// A count from the general report (/varz) of the server monitored on `monitorPort`: "routes",
// "leafnodes"; -1 when it does not answer.
int monitoredCount(int monitorPort, const char* name)
{
    int fd = connectLoopback(monitorPort);
    if (fd < 0) return -1;
    // With HTTP/1.0 the server closes the connection after its answer, and that close is what ends
    // the read loop below; no Content-Length is looked at.
    const std::string request = "GET /varz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string received;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
    }
    close(fd);
    const size_t body = received.find("\r\n\r\n");
    if (body == std::string::npos) return -1;
    // The last argument turns a parse error into a discarded value instead of an exception, so a
    // report cut off by the read timeout gives -1 and the caller can poll again.
    nlohmann::json report = nlohmann::json::parse(received.substr(body + 4), nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains(name) || !report[name].is_number()) return -1;
    return report[name].get<int>();
}

// How many servers of its cluster (itself included) a server tells its clients about.
int announcedServers(int port)
{
    std::string info = readServerInfo(port);
    if (info.empty()) return 0;
    // Drops the five characters of "INFO " to leave the JSON. Three entries in connect_urls give
    // 3; a greeting without that field gives 0.
    nlohmann::json fields = nlohmann::json::parse(info.substr(5), nullptr, false);
    if (fields.is_discarded() || !fields.contains("connect_urls")) return 0;
    return static_cast<int>(fields["connect_urls"].size());
}

}  // namespace

// Launch() calls the virtual CommandLine() and ReadyLine(), so it has to run here and not in the
// base constructor, where the overrides would not be reached yet. The configuration is written
// before it because the command line names that file. Without a directory, whose failure TempDir
// has already reported, nothing is started.
NatsServer::NatsServer(const std::string& config) : TestDaemon("nats-server", "server.log")
{
    if (Dir().Path().empty()) return;
    if (!config.empty()) m_configPath = Dir().Write("server.conf", config);
    Launch();
}

std::string NatsServer::Url() const
{
    return "nats://127.0.0.1:" + std::to_string(Port());
}

// Works for a server first started without a configuration too, as setting m_configPath makes
// CommandLine() add -c. The port stays the same, because only Launch() chooses one.
void NatsServer::Restart(const std::string& config)
{
    Stop();
    m_configPath = Dir().Write("server.conf", config);
    Restart();
}

bool NatsServer::Reload(const std::string& config)
{
    // The text that nats-server logs after a reload; it must match the server's wording, or each
    // Reload() times out.
    static const std::string kReloaded = "Reloaded server configuration";
    if (Pid() == -1 || m_configPath.empty()) {
        ADD_FAILURE() << "only a running nats-server started with a configuration reloads one";
        return false;
    }
    // Counts the reload messages instead of looking for one, since the log keeps those of earlier
    // reloads: after two reloads `before` is 2, and only a third message ends the wait.
    const auto reloads = [this] {
        size_t count = 0;
        const std::string log = Log();
        for (size_t at = log.find(kReloaded); at != std::string::npos; at = log.find(kReloaded, at + 1)) ++count;
        return count;
    };
    // Has to be taken before the signal; a quick reload could otherwise be counted already and
    // never show up as an increase.
    const size_t before = reloads();
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before SIGHUP makes the server read it. It replaces everything there, including the cluster
    // and http parts of a cluster member's file.
    std::ofstream(m_configPath) << config;
    kill(Pid(), SIGHUP);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (reloads() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "nats-server did not reload its configuration; its log:\n" << Log();
    return false;
}

// Built anew for each start, so it picks up the port of the current launch attempt and a
// configuration file set since the last run.
std::vector<std::string> NatsServer::CommandLine()
{
    std::vector<std::string> argv = {NATS_SERVER_PROGRAM,  "-a", "127.0.0.1", "-p",
                                     std::to_string(Port()), "-l", LogPath()};
    if (!m_configPath.empty()) argv.insert(argv.end(), {"-c", m_configPath});
    return argv;
}

std::string NatsServer::ReadyLine() const
{
    return "Listening for client connections on 127.0.0.1:" + std::to_string(Port());
}

// Launch() looks for this line in a failed run's log: if it is there, another port is tried,
// otherwise the failure is final.
std::string NatsServer::PortTakenLine() const
{
    return "Error listening on port: 127.0.0.1:" + std::to_string(Port());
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
        reserved[i] = BindLoopbackSocket(&routePorts[i]);
        reservedMonitors[i] = BindLoopbackSocket(&m_monitorPorts[i]);
    }
    // With three servers, server 1 listens on routePorts[1] and lists routePorts[0] and
    // routePorts[2] as its routes.
    for (int i = 0; i < size; ++i) {
        std::string text =
            "cluster {\n  name: vesk-test\n  listen: 127.0.0.1:" + std::to_string(routePorts[i]) + "\n";
        if (announcing == Unadvertised) text += "  no_advertise: true\n";
        text += "  routes: [\n";
        for (int j = 0; j < size; ++j) {
            if (j != i) text += "    nats-route://127.0.0.1:" + std::to_string(routePorts[j]) + "\n";
        }
        text += "  ]\n}\nhttp: 127.0.0.1:" + std::to_string(m_monitorPorts[i]) + "\n" + config;
        // Releases only the ports of the server about to start. While server 0 picks its client
        // port, those of servers 1 and 2 are still held.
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

// Expects each running server to have one route fewer than there are running servers. With three
// running that is 2 routes and 3 announced servers; with one of them stopped, 1 and 2. The
// deadline is shared by all servers, not granted to each.
bool NatsCluster::WaitForRoutes(double seconds)
{
    int running = 0;
    for (const auto& server : m_servers) running += server->Pid() != -1;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (int i = 0; i < Size(); ++i) {
        if (m_servers[i]->Pid() == -1) continue;
        int routes = 0;
        int announced = 0;
        // The greeting is read only once the route count fits and only in an advertised cluster,
        // so the failure message may show 0 announced servers just because nobody asked.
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
    const int reservedLeaf = BindLoopbackSocket(&leafPort);
    const int reservedMonitor = BindLoopbackSocket(&monitorPort);
    for (int fd : {reservedLeaf, reservedMonitor})
        if (fd >= 0) close(fd);
    m_hub = std::make_unique<NatsServer>("leafnodes {\n  listen: 127.0.0.1:" + std::to_string(leafPort) +
                                         "\n}\nhttp: 127.0.0.1:" + std::to_string(monitorPort) + "\n");
    m_leaf = std::make_unique<NatsServer>("leafnodes {\n  remotes: [ { url: \"nats-leaf://127.0.0.1:" +
                                          std::to_string(leafPort) + "\" } ]\n}\n");
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(kLeafSeconds * 1000));
    // An unanswered request gives -1, which differs from 1 and so counts as not joined yet.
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
