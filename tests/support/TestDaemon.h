#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

// A socket bound to 127.0.0.1 and a port of the kernel's choice, not listening, which holds
// the port until it is closed; -1 (and a test failure) when none can be had.
int BindLoopbackSocket(int* port);

// A loopback port that nothing listened on at the moment of the call.
int FreeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:`port`.
bool LoopbackPortAccepts(int port);

// A real daemon on a free loopback port, started for one test and stopped with it: what
// NatsServer, RedisServer and MosquittoBroker have in common. A derived class gives its command
// line, the log lines that say it serves clients and that its port was taken, and its URL, and
// calls Launch() at the end of its constructor. A daemon that does not come up within 10 s
// fails the running test with its log.
class TestDaemon {
public:
    virtual ~TestDaemon();  // stops the daemon, waits for it and removes its files
    TestDaemon(const TestDaemon&) = delete;
    TestDaemon& operator=(const TestDaemon&) = delete;

    virtual std::string Url() const = 0;
    int Port() const;
    pid_t Pid() const;        // -1 while stopped
    std::string Log() const;  // what the daemon logged so far, of every run

    void Stop();     // SIGTERM, then waits for the process (SIGKILL after 5 s)
    void Kill();     // SIGKILL, then waits for the process
    void Restart();  // stops it if it runs, starts it again on the same port, waits until ready

    // SIGSTOP: the daemon keeps its port and its clients' connections but reads and answers
    // nothing until Resume() (SIGCONT). Each returns once waitpid reports the change. Stop()
    // resumes the daemon first, so that it can end cleanly.
    void Pause();
    void Resume();

protected:
    // `name` is the program's name in failures and the owner of its private directory.
    // `logFile` is the file of that directory that its command line tells it to log to; ""
    // when it logs to standard error.
    TestDaemon(const std::string& name, const std::string& logFile);

    // Picks a free port and starts the daemon, on another port when the chosen one was taken
    // before the daemon could bind it.
    void Launch();

    // The command line for a start on Port(); called before each start.
    virtual std::vector<std::string> CommandLine() = 0;
    // Text that this run's log holds once the daemon listens on its port.
    virtual std::string ReadyLine() const = 0;
    // Text that this run's log holds when another process had the port.
    virtual std::string PortTakenLine() const = 0;

    const TempDir& Dir() const { return m_dir; }
    const std::string& LogPath() const { return m_logPath; }  // "" when the log is standard error

private:
    bool start();               // false when the daemon did not come up
    std::string runLog() const;  // what the present run logged so far

    std::string m_name;
    TempDir m_dir;
    std::string m_logPath;
    std::size_t m_runLogStart = 0;  // where the present run's log begins in the log file
    std::string m_earlierLogs;      // a daemon logging to standard error: its runs before the present one
    std::string m_failedRunLog;     // what the last run that did not come up logged
    int m_port = 0;
    bool m_paused = false;
    std::unique_ptr<ChildProcess> m_process;
};
