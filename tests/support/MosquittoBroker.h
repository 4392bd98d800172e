#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

// How a test's broker is set up, beyond its listener on loopback.
struct MosquittoSetup {
    // Users and their passwords, written with mosquitto_passwd into a password_file; without
    // any, the broker takes anonymous clients.
    std::vector<std::pair<std::string, std::string>> users;
    std::string acl;              // the text of an acl_file, if any
    std::string dynamicSecurity;  // the JSON of the dynamic security plugin, if any
    // A directory with ca.pem, and broker.pem and broker.key that it signed: the broker then
    // speaks TLS only, and requires a client certificate that the same authority signed.
    std::string tlsDirectory;
    std::string config;  // more lines of the broker's configuration, if any
};

// A real mosquitto broker on a free loopback port, started for one test and stopped with it.
// A broker that does not come up within 10 s fails the running test with its log.
class MosquittoBroker {
public:
    explicit MosquittoBroker(const MosquittoSetup& setup = {});
    ~MosquittoBroker();  // stops the broker, waits for it and removes its files
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    std::string Url() const;  // "mqtt://127.0.0.1:<port>", "mqtts://" with TLS
    int Port() const;
    pid_t Pid() const;        // -1 while stopped
    std::string Log() const;  // what the broker wrote so far, of every run

    void Stop();     // SIGTERM, then waits for the process (SIGKILL after 5 s)
    void Kill();     // SIGKILL, then waits for the process
    void Restart();  // stops it if it runs, starts it again on the same port, waits until ready

private:
    bool start();  // false when the broker did not come up (the port may have been taken)
    TempDir m_dir;  // configuration, password and ACL files
    std::string m_configPath;
    bool m_tls = false;
    int m_port = 0;
    std::string m_earlierLogs;  // of the runs before the present one
    std::unique_ptr<ChildProcess> m_process;
};
