#include "veskbase/mqtt/MqttClientSetup.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace veskcore {

namespace {

// The system's trusted authorities, where Debian keeps them.
constexpr const char* kSystemAuthorities = "/etc/ssl/certs";

// How long one turn of the loop waits for the socket while a connection opens.
constexpr int kOpeningLoopWaitMs = 50;

// What libmosquitto writes before each of OpenSSL's errors that it logs.
constexpr std::string_view kOpensslErrorPrefix = "OpenSSL Error[";

bool isTls(const std::string& url)
{
    return strncasecmp(url.c_str(), "mqtts://", 8) == 0;
}

std::string settingFault(const Authentication& authentication, bool tls)
{
    if (!authentication.credentials.empty())
        return "VESK_CREDS is a NATS setting: an MQTT broker knows its users by the user and password of the URL";
    if (!authentication.nkeySeed.empty())
        return "VESK_NKEY is a NATS setting: an MQTT broker knows its users by the user and password of the URL";
    if (!tls && (!authentication.authorities.empty() || !authentication.certificate.empty()))
        return "VESK_TLS_CA, VESK_TLS_CERT and VESK_TLS_KEY apply to mqtts:// only; mqtt:// is plain TCP";
    return "";
}

// The index of the MqttTlsErrors in the data of a connection's TLS session.
int tlsErrorsIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void onTlsInfo(const SSL* session, int where, int value)
{
    if ((where & SSL_CB_READ_ALERT) == 0 || std::string_view(SSL_alert_type_string(value)) != "F") return;
    void* const errors = SSL_get_ex_data(session, tlsErrorsIndex());
    if (errors != nullptr) static_cast<MqttTlsErrors*>(errors)->Alerted(SSL_alert_desc_string_long(value));
}

}  // namespace

bool ReadMqttBrokers(const DaemonUrls& daemon, std::vector<MqttBroker>& brokers, std::string& reason)
{
    brokers.clear();
    for (const std::string& url : daemon.urls) {
        if (isTls(url) != daemon.secure) {
            reason = "VESK_DAEMON mixes mqtt:// and mqtts://: one client speaks TLS to every broker or to none";
            return false;
        }
        std::string hostAndPort = url.substr(url.find("://") + 3);
        MqttBroker broker;
        broker.port = daemon.secure ? 8883 : 1883;
        const size_t colon = hostAndPort.rfind(':');
        const size_t bracket = hostAndPort.rfind(']');
        if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
            broker.port = std::stoi(hostAndPort.substr(colon + 1));
            hostAndPort.resize(colon);
        }
        if (hostAndPort.starts_with('[')) hostAndPort = hostAndPort.substr(1, hostAndPort.size() - 2);
        broker.host = hostAndPort;
        brokers.push_back(broker);
    }
    return true;
}

struct mosquitto* NewMqttClient(const DaemonUrls& daemon, const Authentication& authentication, void* owner,
                                std::string& reason)
{
    reason = settingFault(authentication, daemon.secure);
    if (!reason.empty()) return nullptr;
    static std::once_flag initialised;  // the library's set-up is not thread-safe, and lasts the process
    std::call_once(initialised, [] { mosquitto_lib_init(); });
    struct mosquitto* client = mosquitto_new(nullptr, true, owner);
    if (client == nullptr) {
        reason = "cannot make an MQTT client: " + MqttErrorText(MOSQ_ERR_ERRNO);
        return nullptr;
    }
    int status = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Small messages go out at once rather than after Nagle's wait for more.
    if (status == MOSQ_ERR_SUCCESS) status = mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    const UserInfo& user = daemon.userInfo;
    const std::string& name = user.token.empty() ? user.user : user.token;  // "user@host": a user without password
    if (status == MOSQ_ERR_SUCCESS && !name.empty())
        status = mosquitto_username_pw_set(client, name.c_str(), user.password.empty() ? nullptr : user.password.c_str());
    if (status == MOSQ_ERR_SUCCESS && daemon.secure) {
        const bool ownAuthorities = !authentication.authorities.empty();
        status = mosquitto_tls_set(client, ownAuthorities ? authentication.authorities.c_str() : nullptr,
                                   ownAuthorities ? nullptr : kSystemAuthorities,
                                   authentication.certificate.empty() ? nullptr : authentication.certificate.c_str(),
                                   authentication.key.empty() ? nullptr : authentication.key.c_str(), nullptr);
    }
    if (status != MOSQ_ERR_SUCCESS) {
        reason = "cannot prepare the MQTT client: " + MqttErrorText(status);
        mosquitto_destroy(client);
        return nullptr;
    }
    return client;
}

std::string MqttErrorText(int error)
{
    if (error == MOSQ_ERR_ERRNO) return strerror(errno);
    std::string text = mosquitto_strerror(error);
    if (text.ends_with('.')) text.pop_back();  // a sentence of its own; ours goes on after it
    return text;
}

void MqttTlsErrors::Heard(struct mosquitto* client, int level, const char* line)
{
    // Called for every line that the library logs, also under its own locks: nothing else here.
    if (level != MOSQ_LOG_ERR || line == nullptr) return;
    const std::string_view text = line;
    if (!text.starts_with(kOpensslErrorPrefix)) return;
    const size_t reasonAt = text.find("]: ");
    if (reasonAt == std::string_view::npos) return;
    std::string reason(text.substr(reasonAt + 3));
    // "certificate verify failed" alone does not say what was wrong with the certificate.
    SSL* const session = static_cast<SSL*>(mosquitto_ssl_get(client));
    const long verified = session != nullptr ? SSL_get_verify_result(session) : X509_V_OK;
    if (verified != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_first.empty()) m_first = std::move(reason);
}

void MqttTlsErrors::Alerted(const char* description)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_alert.empty()) m_alert = std::string("the broker's alert: ") + description;
}

void MqttTlsErrors::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_first.clear();
    m_alert.clear();
}

std::string MqttTlsErrors::First()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first.empty() ? m_alert : m_first;
}

std::string MqttFailureText(int status, MqttTlsErrors& tls)
{
    // errno first, while it is the call's. The library sets EPROTO for a failure of its TLS
    // session only, and logs OpenSSL's reason for some of them.
    const bool sessionFailed = status == MOSQ_ERR_TLS || (status == MOSQ_ERR_ERRNO && errno == EPROTO);
    const std::string text = MqttErrorText(status);
    const std::string opensslReason = tls.First();
    if (!opensslReason.empty()) return "TLS failed: " + opensslReason;
    if (sessionFailed) return "TLS failed: " + text;
    return text;
}

bool OpenMqttConnection(struct mosquitto* client, const MqttBroker& broker, int keepAliveSeconds,
                        std::chrono::milliseconds timeout, const std::function<bool()>& answered, MqttTlsErrors& tls,
                        std::string& reason)
{
    tls.Clear();
    // Not the blocking connect: a host that does not answer would hold the caller for as long as
    // the system tries, past any stop. The connection, its TLS handshake and the CONNACK all come
    // in the loop; a failure of any ends it.
    int status = mosquitto_connect_bind_async(client, broker.host.c_str(), broker.port, keepAliveSeconds, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool listening = false;  // to the TLS session's alerts
    while (status == MOSQ_ERR_SUCCESS && !answered()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            mosquitto_disconnect(client);
            reason = "the broker did not accept the connection within " + std::to_string(timeout.count()) + " ms";
            return false;
        }
        status = mosquitto_loop(client, kOpeningLoopWaitMs, 1);
        // The session comes once the socket is connected; the broker's alert only after the handshake.
        SSL* const session = listening ? nullptr : static_cast<SSL*>(mosquitto_ssl_get(client));
        if (session != nullptr && SSL_set_ex_data(session, tlsErrorsIndex(), &tls) == 1) {
            SSL_set_info_callback(session, &onTlsInfo);
            listening = true;
        }
    }
    if (status == MOSQ_ERR_SUCCESS) return true;
    reason = MqttFailureText(status, tls);
    // A refusing CONNACK ends the connection too: its reason code tells more than the loop's end.
    return answered();
}

std::string MqttBrokerName(const MqttBroker& broker)
{
    const bool ipv6 = broker.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(broker.port);
}

std::string MqttReasonText(int code)
{
    return std::string(mosquitto_reason_string(code)) + " (reason code " + std::to_string(code) + ")";
}

}  // namespace veskcore
