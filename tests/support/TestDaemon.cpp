/*
 * Starts, pauses, stops and restarts a server process for a test and decides from its log whether
 * it is up. A derived constructor calls Launch(), which tries free ports until start() sees the
 * ready line; Restart() keeps the port found then. The log is either a file that all runs append
 * to or the process's stderr, which is saved in m_earlierLogs before the process object goes.
 */
#include "tests/support/TestDaemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReady{10};
constexpr int kPortAttempts = 5;

}  // namespace

// Leaving the port at 0 lets the kernel choose, and getsockname tells which it chose. The caller
// owns the returned socket and holds the port until closing it; on failure `*port` is untouched.
int BindLoopbackSocket(int* port)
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

int FreeLoopbackPort()
{
    int port = -1;
    const int fd = BindLoopbackSocket(&port);
    if (fd >= 0) close(fd);
    return port;
}

bool LoopbackPortAccepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

// Without a log file name m_logPath stays empty, which selects stderr as the log everywhere below.
TestDaemon::TestDaemon(const std::string& name, const std::string& logFile) : m_name(name), m_dir(name)
{
    if (!logFile.empty() && !m_dir.Path().empty()) m_logPath = m_dir.Path() + "/" + logFile;
}

TestDaemon::~TestDaemon()
{
    Stop();
}

void TestDaemon::Launch()
{
    if (m_dir.Path().empty()) return;
    // The port is free when chosen but may be taken before the daemon binds it.
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        m_port = FreeLoopbackPort();
        if (start()) return;
        // Only a taken port is worth another try. The last attempt leaves the loop here too, which
        // keeps its log for the failure message.
        if (m_failedRunLog.find(PortTakenLine()) == std::string::npos || attempt == kPortAttempts) break;
        // The failed attempt's log would only mislead.
        if (!m_logPath.empty()) std::filesystem::remove(m_logPath);
        m_earlierLogs.clear();
    }
    ADD_FAILURE() << m_name << " did not come up on 127.0.0.1:" << m_port << "; its log:\n" << Log();
}

int TestDaemon::Port() const
{
    return m_port;
}

pid_t TestDaemon::Pid() const
{
    return m_process ? m_process->Pid() : -1;
}

std::string TestDaemon::Log() const
{
    if (!m_logPath.empty()) return TempDir::Read(m_logPath);
    return m_earlierLogs + (m_process ? m_process->Stderr() : "");
}

// If the file held 900 bytes when this run began, only what follows byte 900 is returned.
std::string TestDaemon::runLog() const
{
    if (!m_logPath.empty()) {
        const std::string log = TempDir::Read(m_logPath);
        return log.size() > m_runLogStart ? log.substr(m_runLogStart) : "";
    }
    return m_process ? m_process->Stderr() : "";
}

void TestDaemon::Stop()
{
    if (!m_process) return;
    // A paused process would not handle the termination signal, so it is continued first.
    Resume();
    m_process->Terminate();
    // Must come before the reset, after which the process's stderr is gone.
    if (m_logPath.empty()) m_earlierLogs += m_process->Stderr();
    m_process.reset();
}

void TestDaemon::Kill()
{
    if (!m_process) return;
    m_process->Kill();
    if (m_logPath.empty()) m_earlierLogs += m_process->Stderr();
    m_process.reset();
    // Nothing resumes the process here, so the flag is cleared by hand; otherwise Pause() would do
    // nothing after a restart.
    m_paused = false;
}

// Makes one attempt on the same port, so that addresses handed out earlier stay valid.
void TestDaemon::Restart()
{
    Stop();
    if (!start())
        ADD_FAILURE() << m_name << " did not come up again on 127.0.0.1:" << m_port << "; its log:\n" << Log();
}

void TestDaemon::Pause()
{
    if (!m_process || m_paused) return;
    if (!m_process->Stop()) ADD_FAILURE() << m_name << " on port " << m_port << " did not stop at SIGSTOP";
    m_paused = true;
}

void TestDaemon::Resume()
{
    if (!m_process || !m_paused) return;
    if (!m_process->Continue()) ADD_FAILURE() << m_name << " on port " << m_port << " did not go on at SIGCONT";
    m_paused = false;
}

bool TestDaemon::start()
{
    // A restarted daemon appends to its log, and another test's daemon may answer on a port
    // that this one failed to bind: only this run's own word that it listens tells that it is up.
    m_runLogStart = m_logPath.empty() ? 0 : TempDir::Read(m_logPath).size();
    const std::string ready = ReadyLine();
    m_process = std::make_unique<ChildProcess>(CommandLine());
    const Clock::time_point deadline = Clock::now() + kReady;
    // Ends early when the process has exited, instead of waiting out the 10 s.
    while (Clock::now() < deadline && m_process->Wait(0) == -1) {
        if (runLog().find(ready) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the poll of the log
    }
    // What the daemon wrote before its log was open (a bad option, say) belongs to the log.
    const std::string early = m_logPath.empty() ? "" : m_process->Stdout() + m_process->Stderr();
    // Taken before Kill(), which drops the process and with it the stderr that runLog() may read.
    // Launch() searches this text for the taken port.
    m_failedRunLog = runLog() + early;
    Kill();
    if (!early.empty()) std::ofstream(m_logPath, std::ios::app) << early;
    return false;
}
