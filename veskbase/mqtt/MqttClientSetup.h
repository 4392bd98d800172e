#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "veskbase/nats/NatsAuthentication.h"
#include "veskbase/DaemonUrl.h"

struct mosquitto;

namespace veskcore {

// Where one MQTT broker listens.
struct MqttBroker {
    std::string host;
    int port = 0;
};

// The brokers of `daemon`'s URLs, in order, with MQTT's ports by default (1883, and 8883 for
// mqtts://). False, with `reason`, for a list that mixes mqtt:// and mqtts://: one client
// speaks TLS to every broker or to none.
bool ReadMqttBrokers(const DaemonUrls& daemon, std::vector<MqttBroker>& brokers, std::string& reason);

// A new MQTT 5 client with a clean start and `owner` as the callbacks' closure, that logs in as
// the user (and password) of `daemon`'s URLs and speaks TLS to an mqtts:// broker, trusting
// VESK_TLS_CA (else the system's authorities) and showing VESK_TLS_CERT/VESK_TLS_KEY. Null, with
// `reason`, when a setting does not apply to MQTT or the library refuses one.
struct mosquitto* NewMqttClient(const DaemonUrls& daemon, const Authentication& authentication, void* owner,
                                std::string& reason);

// A libmosquitto error code in words, with the system's reason for MOSQ_ERR_ERRNO.
std::string MqttErrorText(int error);

// OpenSSL's reason for a TLS failure of one client. libmosquitto empties OpenSSL's error queue
// into its log before it returns MOSQ_ERR_TLS from a handshake: the client's log callback hands
// every line to Heard, on the thread of the call that logs it, while the TLS session is still
// there to say why it did not trust the broker's certificate. A fatal alert of the broker's
// (a client certificate that it requires) may instead end a read or a write that logs nothing
// and clears the queue, with EPROTO: the session tells it to Alerted (see OpenMqttConnection).
class MqttTlsErrors {
public:
    void Heard(struct mosquitto* client, int level, const char* line);
    void Alerted(const char* description);
    void Clear();         // before each connection
    std::string First();  // the first of OpenSSL's errors since Clear, else the alert; "" when neither

private:
    std::mutex m_mutex;
    std::string m_first;  // guarded by m_mutex
    std::string m_alert;  // guarded by m_mutex
};

// Why a call of the library on `client` failed with `status`, the TLS failures named as such
// with OpenSSL's reason: right after the call, for MOSQ_ERR_ERRNO's errno.
std::string MqttFailureText(int status, MqttTlsErrors& tls);

// Opens a connection of `client` to `broker` and runs the client's loop on the calling thread
// until `answered` (the CONNACK came, or the wait is over), for at most `timeout`. False with
// `reason` when the connection or its TLS handshake failed, or the broker did not answer; the
// caller reads the CONNACK's reason code itself. No other thread may run the client's loop. The
// connection's TLS session, if any, tells `tls` of the broker's alerts.
bool OpenMqttConnection(struct mosquitto* client, const MqttBroker& broker, int keepAliveSeconds,
                        std::chrono::milliseconds timeout, const std::function<bool()>& answered, MqttTlsErrors& tls,
                        std::string& reason);

// "127.0.0.1:1883", to tell the brokers of a list apart.
std::string MqttBrokerName(const MqttBroker& broker);

// A reason code of the broker in words: "Not authorized (reason code 135)".
std::string MqttReasonText(int code);

}  // namespace veskcore
