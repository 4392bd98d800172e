#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A program whose standard output goes into a pipe that the test reads when it chooses, so
// that the test can play a slow reader. Standard error is kept whole in memory.
// ChildProcess reads the output as fast as it comes; use this one only to hold it back.
class PipedProcess {
public:
    // Runs `argv` (argv[0] searched in PATH) with the current environment plus `env`
    // ("NAME=value" entries), standard input /dev/null, default signal dispositions.
    PipedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~PipedProcess();  // kills the process if it still runs, and waits for it
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // Reads at most `maxBytes` more of standard output into Output(), waiting at most
    // `seconds` for the first of them; the number read, 0 at the end or on timeout.
    size_t Read(size_t maxBytes, double seconds);

    // Reads on until `text` stands in Output(); false at the end of output or after `seconds`.
    bool ReadUntil(const std::string& text, double seconds = 10);

    const std::string& Output() const { return m_output; }
    size_t BytesWaiting() const;  // written to the pipe and not read yet
    std::string Stderr() const;

    void Signal(int signal);

    // The exit code (128 + signal when killed); -1 if it did not end within `seconds`.
    int Wait(double seconds = 10);

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_exitCode = -1;
    int m_out = -1;  // read end of the standard output pipe
    int m_err = -1;  // memory file that receives standard error
    std::string m_output;
};
