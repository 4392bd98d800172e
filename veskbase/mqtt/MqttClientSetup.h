#pragma once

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

// A reason code of the broker in words: "Not authorized (reason code 135)".
std::string MqttReasonText(int code);

}  // namespace veskcore
