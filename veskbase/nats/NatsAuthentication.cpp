#include "veskbase/nats/NatsAuthentication.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "veskbase/Escape.h"
#include "veskbase/nats/NatsLibraryReason.h"
#include "veskbase/nats/NKey.h"

namespace veskcore {

namespace {

// A setting that names a file, and what the messages call the file.
struct FileSetting {
    const char* variable;
    const char* what;
};

constexpr FileSetting kCredentials{"VESK_CREDS", "the credentials file"};
constexpr FileSetting kNKey{"VESK_NKEY", "the NKey seed file"};
constexpr FileSetting kAuthorities{"VESK_TLS_CA", "the CA bundle"};
constexpr FileSetting kCertificate{"VESK_TLS_CERT", "the client certificate"};
constexpr FileSetting kKey{"VESK_TLS_KEY", "the client key"};

std::string valueOf(const FileSetting& setting)
{
    const char* value = getenv(setting.variable);
    return value != nullptr ? value : "";
}

// "the CA bundle '/etc/ca.pem' (VESK_TLS_CA)"
std::string named(const FileSetting& setting, const std::string& path)
{
    return std::string(setting.what) + " '" + EscapeBusText(path) + "' (" + setting.variable + ")";
}

// A file's text, wiped from memory when it goes: it may hold a seed or a private key.
class FileText {
public:
    FileText() = default;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    ~FileText() { OPENSSL_cleanse(m_text.data(), m_text.size()); }

    // "" when the file at `path` was read whole, else why not (a directory fails to be read).
    std::string Read(const std::string& path);
    std::string_view Text() const { return m_text; }

private:
    std::string m_text;
};

std::string FileText::Read(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return strerror(errno);
    struct stat status {};
    // Room for it all at once: a text that grows leaves copies behind in freed memory.
    if (fstat(file, &status) == 0 && status.st_size > 0) m_text.reserve(static_cast<size_t>(status.st_size) + 1);
    char chunk[4096];
    int error = 0;
    for (;;) {
        const ssize_t got = read(file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        m_text.append(chunk, static_cast<size_t>(got));
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    close(file);
    return error != 0 ? strerror(error) : "";
}

// The lines of `text` that are not empty, as the client library reads a credentials file.
std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Whether `line` opens or closes a block: "-----BEGIN NATS USER JWT-----".
bool isBlockMarker(std::string_view line)
{
    return line.size() >= 6 && line.starts_with("---") && line.ends_with("---");
}

// The values of the blocks of `text` (a marker, one line, a marker), in their order: in a
// credentials file the user JWT, then the NKey seed.
std::vector<std::string_view> blockValues(std::string_view text)
{
    const std::vector<std::string_view> lines = linesOf(text);
    std::vector<std::string_view> values;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (isBlockMarker(lines[i]) && isBlockMarker(lines[i + 2])) {
            values.push_back(lines[i + 1]);
            i += 2;
        }
    }
    return values;
}

// The seed of an NKey seed file as the client library finds it: the value of its first block,
// or else the first line that starts with "SU" (after blanks), to the end of the line.
std::string_view nkeySeedOf(std::string_view text)
{
    const std::vector<std::string_view> blocks = blockValues(text);
    if (!blocks.empty()) return blocks[0];
    for (std::string_view line : linesOf(text)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line.substr(first).starts_with("SU")) return line.substr(first);
    }
    return {};
}

// Whether `text` holds a whole PEM block whose label ends with `kind` ("CERTIFICATE",
// "PRIVATE KEY": also "EC PRIVATE KEY" and the like).
bool holdsPem(std::string_view text, std::string_view kind)
{
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        const size_t labelStart = at + kBegin.size();
        const size_t labelEnd = text.find(kDashes, labelStart);
        if (labelEnd == std::string_view::npos) return false;
        const std::string_view label = text.substr(labelStart, labelEnd - labelStart);
        const std::string end = "-----END " + std::string(label) + "-----";
        if (label.ends_with(kind) && text.find(end, labelEnd) != std::string_view::npos) return true;
    }
    return false;
}

// Reads the file that `setting` names at `path`, if any, and checks its form with `fault`,
// which gives what is wrong with the text, or "".
bool checkFile(const FileSetting& setting, const std::string& path,
               const std::function<std::string(std::string_view text)>& fault, std::string& reason)
{
    if (path.empty()) return true;
    FileText file;
    const std::string unreadable = file.Read(path);
    if (!unreadable.empty()) {
        reason = "cannot read " + named(setting, path) + ": " + unreadable;
        return false;
    }
    const std::string wrong = fault(file.Text());
    if (wrong.empty()) return true;
    reason = named(setting, path) + " " + wrong;
    return false;
}

constexpr const char kNoCredentialsBlocks[] =
    "holds no user JWT and NKey seed blocks, as nsc writes them (a bare NKey seed goes in VESK_NKEY)";
constexpr const char kNoCredentialsSeed[] = "holds no valid user seed in its NKey seed block";
constexpr const char kNoNKeySeed[] = "holds no valid NKey user seed (a line SU...)";
constexpr const char kDeclinedSignature[] =
    "the signature of the server's nonce starts with a zero byte, which the client library would send as none: "
    "the login is called off, for a new nonce at the next connection";

std::string credentialsFault(std::string_view text)
{
    const std::vector<std::string_view> blocks = blockValues(text);
    if (blocks.size() < 2) return kNoCredentialsBlocks;
    if (UserPublicKey(blocks[1]).empty()) return kNoCredentialsSeed;
    return "";
}

std::string pemFault(std::string_view text, std::string_view kind, const char* fault)
{
    return holdsPem(text, kind) ? "" : fault;
}

// The client library's callbacks, on its threads: the caller's while it connects, its own
// while it reconnects. They read the file anew at each connection, as the library does with a
// file of its own, so that the seed is in memory only while it signs; whatever they give back
// (the JWT, the signature, an error text) is the library's to free.

natsStatus failWith(char** errorText, const std::string& reason)
{
    *errorText = strdup(reason.c_str());
    return NATS_ERR;
}

// Reads the file that `settings` signs with into `file`; "" when it was read, else why not.
std::string readSigningFile(const Authentication& settings, FileText& file)
{
    const bool credentials = !settings.credentials.empty();
    const FileSetting& setting = credentials ? kCredentials : kNKey;
    const std::string& path = credentials ? settings.credentials : settings.nkeySeed;
    const std::string unreadable = file.Read(path);
    return unreadable.empty() ? "" : "cannot read " + named(setting, path) + ": " + unreadable;
}

// natsUserJWTHandler: the user JWT of the credentials file.
natsStatus userJwtOf(char** jwt, char** errorText, void* closure)
{
    const Authentication& settings = *static_cast<const Authentication*>(closure);
    FileText file;
    const std::string unreadable = readSigningFile(settings, file);
    if (!unreadable.empty()) return failWith(errorText, unreadable);
    const std::vector<std::string_view> blocks = blockValues(file.Text());
    if (blocks.size() < 2) return failWith(errorText, named(kCredentials, settings.credentials) + " " + kNoCredentialsBlocks);
    *jwt = strndup(blocks[0].data(), blocks[0].size());
    return *jwt != nullptr ? NATS_OK : NATS_NO_MEMORY;
}

// natsSignatureHandler: the server's nonce signed with the seed of the credentials or NKey
// file, raw; the library encodes it.
natsStatus signNonce(char** errorText, unsigned char** signature, int* signatureLength, const char* nonce,
                     void* closure)
{
    const Authentication& settings = *static_cast<const Authentication*>(closure);
    FileText file;
    const std::string unreadable = readSigningFile(settings, file);
    if (!unreadable.empty()) return failWith(errorText, unreadable);
    const bool credentials = !settings.credentials.empty();
    std::string_view seed;
    if (credentials) {
        const std::vector<std::string_view> blocks = blockValues(file.Text());
        if (blocks.size() >= 2) seed = blocks[1];
    } else {
        seed = nkeySeedOf(file.Text());
    }
    NKeySignature made{};
    if (!SignWithUserSeed(seed, nonce != nullptr ? nonce : "", made)) {
        return failWith(errorText, credentials ? named(kCredentials, settings.credentials) + " " + kNoCredentialsSeed
                                               : named(kNKey, settings.nkeySeed) + " " + kNoNKeySeed);
    }
    if (made[0] == 0) {
        // On a first connection, ConnectNats reads it on this thread once the library returns.
        settings.declinedSignatures.fetch_add(1, std::memory_order_relaxed);
        // On a reconnection of libnats's own, this attempt alone fails: it tries again, for ever with MaxReconnect -1.
        return failWith(errorText, kDeclinedSignature);
    }
    *signature = static_cast<unsigned char*>(malloc(made.size()));
    if (*signature == nullptr) return NATS_NO_MEMORY;
    std::copy(made.begin(), made.end(), *signature);
    *signatureLength = static_cast<int>(made.size());
    return NATS_OK;
}

}  // namespace

bool ReadAuthentication(Authentication& settings, std::string& reason)
{
    settings.credentials = valueOf(kCredentials);
    settings.nkeyPublicKey.clear();
    settings.nkeySeed = valueOf(kNKey);
    settings.authorities = valueOf(kAuthorities);
    settings.certificate = valueOf(kCertificate);
    settings.key = valueOf(kKey);
    if (!settings.credentials.empty() && !settings.nkeySeed.empty()) {
        reason = "VESK_CREDS and VESK_NKEY are both set: a credentials file holds its own NKey seed; set one of them";
        return false;
    }
    if (settings.certificate.empty() != settings.key.empty()) {
        reason = settings.key.empty()
                     ? "VESK_TLS_CERT is set without VESK_TLS_KEY: a client certificate needs its private key"
                     : "VESK_TLS_KEY is set without VESK_TLS_CERT: a private key needs its client certificate";
        return false;
    }
    const auto nkeyFault = [&settings](std::string_view text) -> std::string {
        settings.nkeyPublicKey = UserPublicKey(nkeySeedOf(text));
        return settings.nkeyPublicKey.empty() ? kNoNKeySeed : "";
    };
    const auto certificateFault = [](std::string_view text) {
        return pemFault(text, "CERTIFICATE", "holds no PEM certificate");
    };
    const auto keyFault = [](std::string_view text) {
        return pemFault(text, "PRIVATE KEY", "holds no PEM private key");
    };
    return checkFile(kCredentials, settings.credentials, credentialsFault, reason) &&
           checkFile(kNKey, settings.nkeySeed, nkeyFault, reason) &&
           checkFile(kAuthorities, settings.authorities, certificateFault, reason) &&
           checkFile(kCertificate, settings.certificate, certificateFault, reason) &&
           checkFile(kKey, settings.key, keyFault, reason);
}

bool ApplyAuthentication(natsOptions* options, const DaemonUrls& daemon, const Authentication& settings,
                         std::string& reason)
{
    const UserInfo& user = daemon.userInfo;
    natsStatus status = NATS_OK;
    if (!user.token.empty()) status = natsOptions_SetToken(options, user.token.c_str());
    if (status == NATS_OK && !user.user.empty())
        status = natsOptions_SetUserInfo(options, user.user.c_str(), user.password.c_str());
    if (status == NATS_OK && daemon.secure) status = natsOptions_SetSecure(options, true);
    // Our own signing, never the library's: see SignWithUserSeed.
    void* const closure = const_cast<Authentication*>(&settings);
    if (status == NATS_OK && !settings.credentials.empty())
        status = natsOptions_SetUserCredentialsCallbacks(options, &userJwtOf, closure, &signNonce, closure);
    if (status == NATS_OK && !settings.nkeySeed.empty())
        status = natsOptions_SetNKey(options, settings.nkeyPublicKey.c_str(), &signNonce, closure);
    if (status != NATS_OK) {
        reason = "cannot prepare the connection to " + daemon.shown + ": " + NatsLibraryReason(status, daemon.secrets);
        return false;
    }
    if (!settings.authorities.empty()) {
        status = natsOptions_LoadCATrustedCertificates(options, settings.authorities.c_str());
        if (status != NATS_OK) {
            reason = "cannot load " + named(kAuthorities, settings.authorities) + ": " +
                     NatsLibraryReason(status, daemon.secrets);
            return false;
        }
    }
    if (!settings.certificate.empty()) {
        status = natsOptions_LoadCertificatesChain(options, settings.certificate.c_str(), settings.key.c_str());
        if (status != NATS_OK) {
            reason = "cannot load " + named(kCertificate, settings.certificate) + " with " + named(kKey, settings.key) +
                     ": " + NatsLibraryReason(status, daemon.secrets);
            return false;
        }
    }
    return true;
}

natsStatus ConnectNats(natsConnection** connection, natsOptions* options, const Authentication& authentication)
{
    natsStatus status = NATS_OK;
    for (int attempt = 1; attempt <= kNatsLoginAttempts; ++attempt) {
        const unsigned declined = authentication.declinedSignatures.load(std::memory_order_relaxed);
        status = natsConnection_Connect(connection, options);
        if (status == NATS_OK || authentication.declinedSignatures.load(std::memory_order_relaxed) == declined) break;
    }
    return status;
}

}  // namespace veskcore
