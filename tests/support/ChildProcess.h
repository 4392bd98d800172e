#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// A program run by a test, its standard output and error captured by a reader thread.
// A program that cannot be started ends at once with exit code 127 and the reason on Stderr().
class ChildProcess {
public:
    // What becomes of standard output. Drained: the reader thread takes it as fast as it comes.
    // Held: it waits in its pipe until the test reads it with Read() or ReadUntil(), so that
    // the test can play a slow reader or one that stalls.
    enum class StdoutPipe { Drained, Held };

    // Runs `argv[0]` (searched in PATH when it has no slash) with `argv`, the current
    // environment plus `env` ("NAME=value" entries, replacing a variable of the same name).
    // Standard input is /dev/null; signal dispositions and mask are the defaults, whatever
    // the test process blocked.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 StdoutPipe stdoutPipe = StdoutPipe::Drained);
    ~ChildProcess();  // kills the process if it still runs, and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True once `text` stands in the captured standard output (or error) within `seconds`;
    // false at once when the stream has ended without it. Held output: ReadUntil().
    bool WaitForStdout(const std::string& text, double seconds = 10);
    bool WaitForStderr(const std::string& text, double seconds = 10);

    void Signal(int signal);  // ignored once the process has been waited for
    // SIGSTOP and SIGCONT, each returning once the process has stopped or goes on (a signal is
    // only queued when kill returns). False when that did not happen within 5 s.
    bool Stop();
    bool Continue();
    void Terminate();         // SIGTERM, then waits for the process (SIGKILL after 5 s)
    void Kill();              // SIGKILL, then waits for the process

    // The exit code (or 128 + signal) once the process has ended and its output is read to
    // the end; -1 if it did not end in time.
    int Wait(double seconds = 10);

    // Held output only, from the test's own thread. Reads at most `maxBytes` more of standard
    // output, waiting at most `seconds` for the first of them: the number read, 0 at the end
    // or on timeout.
    size_t Read(size_t maxBytes, double seconds);
    // Reads on until `text` stands in Output(); false at the end of output or after `seconds`.
    bool ReadUntil(const std::string& text, double seconds = 10);
    const std::string& Output() const;  // what Read() took so far
    size_t BytesWaiting() const;        // written to the pipe and not read yet

    std::string Stdout() const;  // everything captured (or, held, read) so far
    std::string Stderr() const;
    pid_t Pid() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Runs a program to its end (at most `seconds`, then kills it: exit code -1) and returns its
// exit code and output.
struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     double seconds = 30);
