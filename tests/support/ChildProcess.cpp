#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string variableName(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// The current environment with `overrides` replacing the variables they name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string name = variableName(*entry);
        bool replaced = false;
        for (const std::string& override : overrides) replaced = replaced || variableName(override) == name;
        if (!replaced) merged.push_back(*entry);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

struct ChildProcess::State {
    // One captured stream: the read end of its pipe and what came through it.
    struct Stream {
        int fd = -1;        // owned by the reader thread once it runs
        std::string text;   // guarded by mutex
        bool open = false;  // guarded by mutex; false from end of file on
    };

    pid_t pid = -1;
    bool reaped = false;  // the owner's thread only, like exitCode
    int exitCode = -1;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Stream out;
    Stream err;
    int heldOut = -1;  // the read end of a held standard output; the owner's thread only
    int wakePipe[2] = {-1, -1};  // written by the destructor to stop the reader early
    std::thread reader;

    void readStreams();
    bool waitFor(Stream& stream, const std::string& text, double seconds);
};

void ChildProcess::State::readStreams()
{
    Stream* streams[] = {&out, &err};
    for (;;) {
        pollfd fds[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (out.fd < 0 && err.fd < 0) break;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char buffer[4096];
            ssize_t got = read(streams[i]->fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex);
            if (got > 0) {
                streams[i]->text.append(buffer, got);
            } else {
                close(streams[i]->fd);
                streams[i]->fd = -1;
                streams[i]->open = false;
            }
            changed.notify_all();
        }
    }
    for (Stream* stream : streams) {
        if (stream->fd >= 0) close(stream->fd);
        std::lock_guard lock(mutex);
        stream->open = false;
        changed.notify_all();
    }
}

bool ChildProcess::State::waitFor(Stream& stream, const std::string& text, double seconds)
{
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadlineAfter(seconds), [&] {
        return stream.text.find(text) != std::string::npos || !stream.open;
    }) && stream.text.find(text) != std::string::npos;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           StdoutPipe stdoutPipe)
    : m_state(std::make_unique<State>())
{
    State& state = *m_state;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec, so that a process started meanwhile by another thread does not keep a
    // write end open and delay our end of file.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        pipe2(state.wakePipe, O_CLOEXEC) != 0) {
        state.err.text = std::string("cannot create pipes: ") + std::strerror(errno) + "\n";
        state.reaped = true;
        state.exitCode = 127;
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    // A test process may block the termination signals (the runtime does) or ignore SIGPIPE;
    // the child gets neither.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
        sigaddset(&defaultSignals, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = mergedEnvironment(env);
    std::vector<char*> argumentPointers = pointersTo(arguments);
    std::vector<char*> environmentPointers = pointersTo(environment);
    int error = arguments.empty() ? EINVAL
                                  : posix_spawnp(&state.pid, arguments[0].c_str(), &actions, &attributes,
                                                 argumentPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(outPipe[1]);
    close(errPipe[1]);

    if (error != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        state.pid = -1;
        state.reaped = true;
        state.exitCode = 127;
        state.err.text = "cannot run " + (arguments.empty() ? std::string("(nothing)") : arguments[0]) +
                         ": " + std::strerror(error) + "\n";
        return;
    }
    if (stdoutPipe == StdoutPipe::Held) {
        state.heldOut = outPipe[0];
    } else {
        state.out.fd = outPipe[0];
        state.out.open = true;
    }
    state.err.fd = errPipe[0];
    state.err.open = true;
    state.reader = std::thread([&state] { state.readStreams(); });
}

ChildProcess::~ChildProcess()
{
    State& state = *m_state;
    if (!state.reaped) {
        kill(state.pid, SIGKILL);
        while (waitpid(state.pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    if (state.reader.joinable()) {
        // A descendant of the child may still hold the pipes open.
        ssize_t written = write(state.wakePipe[1], "x", 1);
        (void)written;
        state.reader.join();
    }
    for (int fd : state.wakePipe) {
        if (fd >= 0) close(fd);
    }
    if (state.heldOut >= 0) close(state.heldOut);
}

bool ChildProcess::WaitForStdout(const std::string& text, double seconds)
{
    if (m_state->heldOut >= 0) return ReadUntil(text, seconds);
    return m_state->waitFor(m_state->out, text, seconds);
}

bool ChildProcess::WaitForStderr(const std::string& text, double seconds)
{
    return m_state->waitFor(m_state->err, text, seconds);
}

void ChildProcess::Signal(int signal)
{
    if (!m_state->reaped) kill(m_state->pid, signal);
}

namespace {

// Waits until waitpid reports the change that `flag` (WUNTRACED or WCONTINUED) asks for.
bool waitForChange(pid_t pid, int flag, bool (*changed)(int status))
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t result = waitpid(pid, &status, WNOHANG | flag);
        if (result == pid && changed(status)) return true;
        if (result < 0 && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

bool ChildProcess::Stop()
{
    if (m_state->reaped) return false;
    kill(m_state->pid, SIGSTOP);
    return waitForChange(m_state->pid, WUNTRACED, [](int status) { return WIFSTOPPED(status); });
}

bool ChildProcess::Continue()
{
    if (m_state->reaped) return false;
    kill(m_state->pid, SIGCONT);
    return waitForChange(m_state->pid, WCONTINUED, [](int status) { return WIFCONTINUED(status); });
}

void ChildProcess::Terminate()
{
    Signal(SIGTERM);
    if (Wait(5) == -1) Kill();
}

void ChildProcess::Kill()
{
    Signal(SIGKILL);
    Wait();
}

int ChildProcess::Wait(double seconds)
{
    State& state = *m_state;
    Clock::time_point deadline = deadlineAfter(seconds);
    while (!state.reaped) {
        int status = 0;
        pid_t result = waitpid(state.pid, &status, WNOHANG);
        if (result == state.pid) {
            state.reaped = true;
            state.exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        } else if (result < 0 && errno != EINTR) {
            state.reaped = true;  // reaped by someone else: the code is lost
        } else if (Clock::now() >= deadline) {
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The last output may still be in the pipes; a second is plenty for the reader.
    std::unique_lock lock(state.mutex);
    state.changed.wait_until(lock, std::max(deadline, deadlineAfter(1)),
                             [&] { return !state.out.open && !state.err.open; });
    return state.exitCode;
}

size_t ChildProcess::Read(size_t maxBytes, double seconds)
{
    State& state = *m_state;
    if (state.heldOut < 0) return 0;
    pollfd readable{state.heldOut, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(seconds * 1000)) != 1) return 0;
    std::string buffer(maxBytes, '\0');
    const ssize_t got = read(state.heldOut, buffer.data(), buffer.size());
    if (got <= 0) return 0;
    std::lock_guard lock(state.mutex);
    state.out.text.append(buffer, 0, static_cast<size_t>(got));
    return static_cast<size_t>(got);
}

bool ChildProcess::ReadUntil(const std::string& text, double seconds)
{
    const Clock::time_point deadline = deadlineAfter(seconds);
    const std::string& out = m_state->out.text;
    while (out.find(text) == std::string::npos) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0 || Read(65536, left) == 0) return out.find(text) != std::string::npos;
    }
    return true;
}

const std::string& ChildProcess::Output() const
{
    return m_state->out.text;
}

size_t ChildProcess::BytesWaiting() const
{
    int waiting = 0;
    return m_state->heldOut >= 0 && ioctl(m_state->heldOut, FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting)
                                                                                    : 0;
}

std::string ChildProcess::Stdout() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->out.text;
}

std::string ChildProcess::Stderr() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->err.text;
}

pid_t ChildProcess::Pid() const
{
    return m_state->pid;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     double seconds)
{
    ChildProcess process(argv, env);
    int exitCode = process.Wait(seconds);
    if (exitCode == -1) {
        process.Signal(SIGKILL);
        process.Wait();
    }
    return {exitCode, process.Stdout(), process.Stderr()};
}
