// login_refusals: how many NKey and credentials-file logins a daemon refuses. Connects
// <connections> times in a row, with the settings and the signing of both programs
// (ReadAuthentication, ApplyAuthentication, ConnectNats), or with libnats's own signing from
// the same files, to a private nats-server on a free loopback port for each kind of login: one
// that knows an nkey user, and one that trusts an operator, both made here. With --watch, each
// login is a run of that vesk-watch --list instead. Prints a Markdown row per kind:
// connections, refused, other failures, logins made again (for a signature that the library
// would have sent as none; our signing only), time per login.
//
// Usage: login_refusals [--connections=N] [--signing=ours|library] [--watch=<vesk-watch>]
//        (default 20000 connections, our signing)

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/NatsLogins.h"
#include "tests/support/NatsServer.h"
#include "tests/support/TempDir.h"
#include "veskbase/DaemonUrl.h"
#include "veskbase/nats/NatsAuthentication.h"

namespace {

struct Count {
    int refused = 0;
    int failed = 0;
    unsigned retried = 0;
    std::string firstFailure;
};

// One login to `url` with `variable` set to `path`, and the connection closed again.
natsStatus loginOnce(const std::string& url, const char* variable, const std::string& path, const std::string& publicKey,
                     bool ours, std::string& reason, unsigned& retried)
{
    setenv(variable, path.c_str(), 1);
    veskcore::Authentication authentication;
    veskcore::DaemonUrls daemon;
    if (!veskcore::ReadAuthentication(authentication, reason) || !veskcore::ParseDaemonUrls(url, daemon, reason))
        return NATS_ERR;
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status == NATS_OK) status = natsOptions_SetURL(options, daemon.urls.at(0).c_str());
    if (status == NATS_OK && ours && !veskcore::ApplyAuthentication(options, daemon, authentication, reason))
        status = NATS_ERR;
    if (status == NATS_OK && !ours) {
        status = std::strcmp(variable, "VESK_CREDS") == 0
                     ? natsOptions_SetUserCredentialsFromFiles(options, path.c_str(), nullptr)
                     : natsOptions_SetNKeyFromSeed(options, publicKey.c_str(), path.c_str());
    }
    natsConnection* connection = nullptr;
    if (status == NATS_OK) status = veskcore::ConnectNats(&connection, options, authentication);
    retried += authentication.declinedSignatures.load();
    natsConnection_Destroy(connection);
    natsOptions_Destroy(options);
    return status;
}

// One run of `watch` --list with `variable` set to `path`: "" when it listed, else its error.
std::string listOnce(const std::string& watch, const std::string& url, const char* variable, const std::string& path)
{
    const RunResult run = RunProgram({watch, "--list"}, {"VESK_DAEMON=" + url, std::string(variable) + "=" + path});
    if (run.exitCode == 0) return "";
    return run.err.empty() ? "exit " + std::to_string(run.exitCode) : run.err.substr(0, run.err.find_last_not_of('\n') + 1);
}

void measure(const char* kind, const std::string& config, const char* variable, const std::string& path,
             const std::string& publicKey, int connections, bool ours, const std::string& watch)
{
    NatsServer server(config);
    Count count;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        std::string reason;
        bool refused = false;
        if (!watch.empty()) {
            reason = listOnce(watch, server.Url(), variable, path);
            if (reason.empty()) continue;
            refused = reason.find("Authorization Violation") != std::string::npos;
        } else {
            const natsStatus status = loginOnce(server.Url(), variable, path, publicKey, ours, reason, count.retried);
            if (status == NATS_OK) continue;
            refused = status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED;
            if (reason.empty()) reason = natsStatus_GetText(status);
        }
        ++(refused ? count.refused : count.failed);
        if (count.firstFailure.empty()) count.firstFailure = reason;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsetenv(variable);
    for (char& c : count.firstFailure) c = c == '\n' ? ' ' : c == '|' ? '/' : c;
    const std::string retried = watch.empty() && ours ? std::to_string(count.retried) : "";
    printf("| %s | %s | %d | %d | %d | %s | %.2f | %s |\n", kind,
           !watch.empty() ? "vesk-watch --list" : ours ? "ours" : "libnats 3.4.1", connections, count.refused,
           count.failed, retried.c_str(), 1000 * seconds / connections, count.firstFailure.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int connections = 20000;
    bool ours = true;
    std::string watch;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--connections=", 0) == 0 && atoi(argument.c_str() + 14) > 0) {
            connections = atoi(argument.c_str() + 14);
        } else if (argument == "--signing=ours" || argument == "--signing=library") {
            ours = argument == "--signing=ours";
        } else if (argument.rfind("--watch=", 0) == 0 && argument.size() > 8) {
            watch = argument.substr(8);
        } else {
            fprintf(stderr, "Usage: login_refusals [--connections=N] [--signing=ours|library] [--watch=<vesk-watch>]\n");
            return 2;
        }
    }
    for (const char* name : {"VESK_CREDS", "VESK_NKEY", "VESK_TLS_CA", "VESK_TLS_CERT", "VESK_TLS_KEY"}) unsetenv(name);

    TempDir dir("bench");
    const NKeyPair nkeyUser(veskcore::NKeyRole::User);
    const NatsOperator logins;
    const std::string nkeyFile = dir.Write("user.nk", nkeyUser.UserSeed() + "\n");
    const std::string credentialsFile = dir.Write("user.creds", logins.UserCredentials());

    printf("| login | signing | logins | refused | other failures | made again | ms per login | first failure |\n");
    printf("|---|---|---:|---:|---:|---:|---:|---|\n");
    measure("NKey (VESK_NKEY)", "authorization {\n  users: [ { nkey: " + nkeyUser.PublicKey() + " } ]\n}\n", "VESK_NKEY",
            nkeyFile, nkeyUser.PublicKey(), connections, ours, watch);
    measure("credentials file (VESK_CREDS)", logins.ServerConfig(), "VESK_CREDS", credentialsFile, "", connections, ours,
            watch);
    nats_Close();
    return 0;
}
