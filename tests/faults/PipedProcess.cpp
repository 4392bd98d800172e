/*
 * Runs a program under test and lets its standard output pile up in a pipe until the test asks for
 * it. The constructor spawns the program with the pipe on descriptor 1 and a memory file on
 * descriptor 2. Read moves bytes from the pipe into m_output, which ReadUntil searches as it
 * grows. Wait and the destructor collect the exit status, and m_reaped records that this has
 * happened.
 */
#include "tests/faults/PipedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int millisecondsUntil(Clock::time_point deadline)
{
    // Clamped at zero because poll takes a negative timeout as "wait forever".
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PipedProcess::PipedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || (m_err = memfd_create("stderr", MFD_CLOEXEC)) < 0) {
        ADD_FAILURE() << "cannot make the output channels: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies that dup2 makes lose close-on-exec, so the program keeps only descriptors 1 and 2
    // while the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, m_err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // Stored while the set is still empty, so the program starts with no signal blocked; the set
    // is filled for the dispositions only afterwards.
    posix_spawnattr_setsigmask(&attributes, &signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&signals, signal);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // env(1) adds the variables and then becomes the program, keeping the process id.
    std::vector<std::string> arguments{"env"};
    arguments.insert(arguments.end(), env.begin(), env.end());
    arguments.insert(arguments.end(), argv.begin(), argv.end());
    // Taken once `arguments` is complete, since a later insertion could move the strings and leave
    // these pointers dangling.
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int error = posix_spawnp(&m_pid, "env", &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held a write end, reading would never reach the end of output.
    close(outPipe[1]);
    m_out = outPipe[0];
    if (error != 0) {
        m_pid = -1;
        m_reaped = true;
        ADD_FAILURE() << "cannot run " << argv.at(0) << ": " << std::strerror(error);
    }
}

PipedProcess::~PipedProcess()
{
    if (!m_reaped) {
        kill(m_pid, SIGKILL);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
}

size_t PipedProcess::Read(size_t maxBytes, double seconds)
{
    if (m_out < 0) return 0;
    pollfd readable{m_out, POLLIN, 0};
    // poll also returns 1 when the writers have closed the pipe; read then gives 0, so end of
    // output and timeout look alike to the caller.
    if (poll(&readable, 1, static_cast<int>(seconds * 1000)) != 1) return 0;
    std::string buffer(maxBytes, '\0');
    ssize_t got = read(m_out, buffer.data(), buffer.size());
    if (got <= 0) return 0;
    m_output.append(buffer, 0, static_cast<size_t>(got));
    return static_cast<size_t>(got);
}

bool PipedProcess::ReadUntil(const std::string& text, double seconds)
{
    Clock::time_point deadline = deadlineAfter(seconds);
    // Searches everything read so far, so a text split across two reads is found, and one read
    // earlier succeeds at once.
    while (m_output.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || Read(65536, millisecondsUntil(deadline) / 1000.0) == 0) {
            return m_output.find(text) != std::string::npos;
        }
    }
    return true;
}

size_t PipedProcess::BytesWaiting() const
{
    int waiting = 0;
    return m_out >= 0 && ioctl(m_out, FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting) : 0;
}

std::string PipedProcess::Stderr() const
{
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        // The file offset is shared with the program's descriptor 2; pread leaves it alone, where
        // read would move the place of the program's next write.
        ssize_t got = pread(m_err, buffer, sizeof buffer, at);
        if (got <= 0) return text;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

void PipedProcess::Signal(int signal)
{
    // Once reaped, the process id may belong to another process.
    if (!m_reaped) kill(m_pid, signal);
}

// Does not drain the pipe: a program blocked on a full one cannot end by itself, and this times
// out. With `seconds` 0 it checks once.
int PipedProcess::Wait(double seconds)
{
    Clock::time_point deadline = deadlineAfter(seconds);
    while (!m_reaped) {
        int status = 0;
        pid_t result = waitpid(m_pid, &status, WNOHANG);
        if (result == m_pid) {
            m_reaped = true;
            // Death by SIGKILL (9) gives 137.
            m_exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        } else if (Clock::now() >= deadline) {
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return m_exitCode;
}
