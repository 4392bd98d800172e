/*
 * Turns a MosquittoSetup into files in the daemon's own directory and a mosquitto configuration
 * that points at them, then starts the broker through TestDaemon. The constructor writes
 * passwords, ACL, plugin state and certificates, and gathers the matching lines in m_config.
 * CommandLine() later puts the listener line with the current port in front and writes the whole
 * to m_configPath, so both members must be set before Launch(). Control() works on the running
 * broker from outside, through mosquitto's own command line tool.
 */
#include "tests/support/MosquittoBroker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>


MosquittoBroker::MosquittoBroker(const MosquittoSetup& setup) : TestDaemon("mosquitto", "")
{
    // Without a directory there is nowhere to put the configuration, so the object stays
    // unlaunched and m_configPath empty.
    if (Dir().Path().empty()) return;
    // Started as root, mosquitto reads its files as the user mosquitto.
    std::filesystem::permissions(Dir().Path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                            std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    m_configPath = Dir().Path() + "/mosquitto.conf";
    std::string config;
    if (setup.users.empty()) {
        config += "allow_anonymous true\n";
    } else {
        const std::string passwords = Dir().Path() + "/passwords";
        for (const auto& [user, password] : setup.users) {
            std::vector<std::string> argv{MOSQUITTO_PASSWD_PROGRAM, "-b"};
            // `-c` creates the file and would overwrite an existing one, so just the first user
            // gets it. For users a and b the runs are `-b -c passwords a ...` and `-b passwords b
            // ...`; a second `-c` would lose a.
            if (!std::filesystem::exists(passwords)) argv.push_back("-c");
            argv.insert(argv.end(), {passwords, user, password});
            const RunResult made = RunProgram(argv);
            // ADD_FAILURE() marks the test as failed but does not leave the constructor, so the
            // remaining users and the launch still follow.
            if (made.exitCode != 0) ADD_FAILURE() << "mosquitto_passwd failed: " << made.out << made.err;
        }
        config += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    if (!setup.acl.empty()) {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the broker starts.
        std::ofstream(Dir().Path() + "/acl") << setup.acl;
        config += "acl_file " + Dir().Path() + "/acl\n";
    }
    if (!setup.dynamicSecurity.empty()) {
        std::ofstream(Dir().Path() + "/dynamic-security.json") << setup.dynamicSecurity;
        // The plugin saves every change there, as the user mosquitto: beside it, then renamed.
        std::filesystem::permissions(Dir().Path(), std::filesystem::perms::others_write, std::filesystem::perm_options::add);
        std::filesystem::permissions(Dir().Path() + "/dynamic-security.json",
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::add);
        config += "plugin " MOSQUITTO_DYNAMIC_SECURITY_PLUGIN "\nplugin_opt_config_file " + Dir().Path() + "/dynamic-security.json\n";
    }
    config += setup.config;
    std::string listener;
    if (!setup.tlsDirectory.empty()) {
        // Copies that the broker can read, whoever made them.
        for (const char* name : {"ca.pem", "broker.pem", "broker.key"}) {
            // copy_file throws when a source is missing, which ends the construction before any
            // launch.
            std::filesystem::copy_file(setup.tlsDirectory + "/" + name, Dir().Path() + "/" + name);
            std::filesystem::permissions(Dir().Path() + "/" + name, std::filesystem::perms::others_read,
                                         std::filesystem::perm_options::add);
        }
        listener = "cafile " + Dir().Path() + "/ca.pem\ncertfile " + Dir().Path() + "/broker.pem\nkeyfile " + Dir().Path() +
                   "/broker.key\nrequire_certificate true\n";
        m_tls = true;
    }
    // mosquitto applies the certificate options to the listener named last before them, so they
    // must come directly after the listener line that CommandLine() writes, ahead of everything
    // else.
    m_config = listener + config;
    // Called here and not from the base constructor, where virtual calls would not yet reach this
    // class's overrides.
    Launch();
}

std::string MosquittoBroker::Url() const
{
    return (m_tls ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(Port());
}

void MosquittoBroker::Control(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{MOSQUITTO_CTRL_PROGRAM, "-h", "127.0.0.1", "-p", std::to_string(Port()), "dynsec"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Output counts as well as the exit code; searching for "rror" matches both "Error" and
    // "error".
    const RunResult result = RunProgram(argv);
    // It says nothing of a command that succeeded but its warning that the line is not encrypted.
    const bool failed = result.exitCode != 0 || result.out.find("rror") != std::string::npos ||
                        result.err.find("rror") != std::string::npos;
    if (failed) ADD_FAILURE() << "mosquitto_ctrl dynsec " << testing::PrintToString(args) << ": " << result.out << result.err;
}

std::vector<std::string> MosquittoBroker::CommandLine()
{
    // Opening the stream truncates the file, so each call leaves one listener line, with the port
    // of that moment.
    std::ofstream(m_configPath) << "listener " << Port() << " 127.0.0.1\n" << m_config;
    // mosquitto logs to standard error, which the child process captures.
    return {MOSQUITTO_PROGRAM, "-c", m_configPath};
}

std::string MosquittoBroker::ReadyLine() const
{
    // The line end belongs to the text, so the word in the middle of a line does not match.
    return " running\n";  // "mosquitto version 2.0.11 running", once its listener is open
}

std::string MosquittoBroker::PortTakenLine() const
{
    return "Error: Address already in use";
}
