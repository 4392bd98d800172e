#include "tests/support/MosquittoBroker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/NatsServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReady{10};

}  // namespace

MosquittoBroker::MosquittoBroker(const MosquittoSetup& setup) : m_dir("mosquitto")
{
    if (m_dir.Path().empty()) return;
    // Started as root, mosquitto reads its files as the user mosquitto.
    std::filesystem::permissions(m_dir.Path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                            std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    m_configPath = m_dir.Path() + "/mosquitto.conf";
    std::string config;
    if (setup.users.empty()) {
        config += "allow_anonymous true\n";
    } else {
        const std::string passwords = m_dir.Path() + "/passwords";
        for (const auto& [user, password] : setup.users) {
            std::vector<std::string> argv{MOSQUITTO_PASSWD_PROGRAM, "-b"};
            if (!std::filesystem::exists(passwords)) argv.push_back("-c");
            argv.insert(argv.end(), {passwords, user, password});
            const RunResult made = RunProgram(argv);
            if (made.exitCode != 0) ADD_FAILURE() << "mosquitto_passwd failed: " << made.out << made.err;
        }
        config += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    if (!setup.acl.empty()) {
        std::ofstream(m_dir.Path() + "/acl") << setup.acl;
        config += "acl_file " + m_dir.Path() + "/acl\n";
    }
    if (!setup.dynamicSecurity.empty()) {
        std::ofstream(m_dir.Path() + "/dynamic-security.json") << setup.dynamicSecurity;
        config += "plugin " MOSQUITTO_DYNAMIC_SECURITY_PLUGIN "\nplugin_opt_config_file " + m_dir.Path() + "/dynamic-security.json\n";
    }
    config += setup.config;
    std::string listener;
    if (!setup.tlsDirectory.empty()) {
        // Copies that the broker can read, whoever made them.
        for (const char* name : {"ca.pem", "broker.pem", "broker.key"}) {
            std::filesystem::copy_file(setup.tlsDirectory + "/" + name, m_dir.Path() + "/" + name);
            std::filesystem::permissions(m_dir.Path() + "/" + name, std::filesystem::perms::others_read,
                                         std::filesystem::perm_options::add);
        }
        listener = "cafile " + m_dir.Path() + "/ca.pem\ncertfile " + m_dir.Path() + "/broker.pem\nkeyfile " + m_dir.Path() +
                   "/broker.key\nrequire_certificate true\n";
        m_tls = true;
    }
    // The port is free when chosen but may be taken before the broker binds it.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        m_port = FreeLoopbackPort();
        std::ofstream(m_configPath) << "listener " << m_port << " 127.0.0.1\n" << listener << config;
        if (start()) return;
        if (Log().find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "mosquitto did not come up on 127.0.0.1:" << m_port << "; its log:\n" << Log();
}

MosquittoBroker::~MosquittoBroker()
{
    Stop();
}

std::string MosquittoBroker::Url() const
{
    return (m_tls ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(m_port);
}

int MosquittoBroker::Port() const
{
    return m_port;
}

pid_t MosquittoBroker::Pid() const
{
    return m_process ? m_process->Pid() : -1;
}

std::string MosquittoBroker::Log() const
{
    return m_earlierLogs + (m_process ? m_process->Stderr() : "");
}

void MosquittoBroker::Stop()
{
    if (!m_process) return;
    m_process->Terminate();
    m_earlierLogs += m_process->Stderr();
    m_process.reset();
}

void MosquittoBroker::Kill()
{
    if (!m_process) return;
    m_process->Kill();
    m_earlierLogs += m_process->Stderr();
    m_process.reset();
}

void MosquittoBroker::Restart()
{
    Stop();
    if (!start()) ADD_FAILURE() << "mosquitto did not come up again on 127.0.0.1:" << m_port << "; its log:\n" << Log();
}

bool MosquittoBroker::start()
{
    // mosquitto logs to standard error, which the child process captures.
    m_process = std::make_unique<ChildProcess>(std::vector<std::string>{MOSQUITTO_PROGRAM, "-c", m_configPath});
    const Clock::time_point deadline = Clock::now() + kReady;
    while (Clock::now() < deadline) {
        if (m_process->Wait(0) != -1) break;
        if (LoopbackPortAccepts(m_port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return false;
}
