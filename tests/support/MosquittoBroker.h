#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestDaemon.h"

// How a test's broker is set up, beyond its listener on loopback.
struct MosquittoSetup {
    // Users and their passwords, written with mosquitto_passwd into a password_file; without
    // any, the broker takes anonymous clients.
    std::vector<std::pair<std::string, std::string>> users;
    std::string acl;              // the text of an acl_file, if any
    std::string dynamicSecurity;  // the JSON of the dynamic security plugin, if any; see Control
    // A directory with ca.pem, and broker.pem and broker.key that it signed: the broker then
    // speaks TLS only, and requires a client certificate that the same authority signed.
    std::string tlsDirectory;
    std::string config;  // more lines of the broker's configuration, if any
};

// A real mosquitto broker on a free loopback port, started for one test and stopped with it.
// A broker that does not come up within 10 s fails the running test with its log.
class MosquittoBroker : public TestDaemon {
public:
    explicit MosquittoBroker(const MosquittoSetup& setup = {});

    std::string Url() const override;  // "mqtt://127.0.0.1:<port>", "mqtts://" with TLS

    // Runs mosquitto_ctrl's dynsec command `args` (such as {"addClientRole", "u", "r"}) on the
    // broker as an anonymous client, whose role must allow $CONTROL/dynamic-security/#; fails
    // the test when the broker does not confirm it.
    void Control(const std::vector<std::string>& args) const;

private:
    std::vector<std::string> CommandLine() override;
    std::string ReadyLine() const override;
    std::string PortTakenLine() const override;

    std::string m_configPath;
    std::string m_config;  // everything of the configuration but its listener line
    bool m_tls = false;
};
