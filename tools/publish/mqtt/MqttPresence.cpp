#include "tools/publish/mqtt/MqttPresence.h"

#include "system/Output.h"
#include "veskbase/Escape.h"
#include "veskbase/mqtt/MqttConvention.h"

namespace {

constexpr std::chrono::milliseconds kAnswerTimeout{2000};
constexpr char kUp[] = "up";

}  // namespace

MqttPresence::MqttPresence(const veskcore::DaemonUrls& daemon, std::string id, const std::vector<std::string>& channels)
    : m_daemon(daemon), m_id(std::move(id))
{
    for (const std::string& channel : channels) m_stateTopics.push_back(veskcore::MqttPublisherStateTopic(channel, m_id));
}

bool MqttPresence::Start()
{
    // Never under m_mutex: the library holds a lock of its own around the probe's callback,
    // which takes m_mutex.
    for (const std::string& topic : m_stateTopics) {
        const MqttClient::Will will{topic};
        std::unique_ptr<MqttClient> client = MqttClient::Connect(m_daemon, &will, nullptr);
        if (!client) return false;
        // The first "up" is checked: a broker that refuses it would leave every watcher waiting.
        std::string reason;
        if (!client->Publish(topic, kUp, sizeof kUp - 1, true, nullptr, reason) ||
            !client->WaitForAnswers(kAnswerTimeout, reason)) {
            kovSetLastError("cannot announce the publisher on %s: %s", veskcore::EscapeBusText(topic).c_str(), reason.c_str());
            return false;
        }
        // From its first "up" on, a failed start too ends with the wills that clear what was
        // announced.
        std::lock_guard lock(m_mutex);
        m_clients.push_back(std::move(client));
        m_present = true;
    }
    std::string reason;
    if (!m_clients.empty() && !m_clients.front()->Subscribe(veskcore::kMqttProbeTopic, [this] { Announce(); }, reason)) {
        kovSetLastError("cannot subscribe to %s: %s", veskcore::kMqttProbeTopic, reason.c_str());
        return false;
    }
    return true;
}

void MqttPresence::Announce()
{
    std::lock_guard lock(m_mutex);
    if (m_present) publishUp();
}

void MqttPresence::Close()
{
    std::lock_guard lock(m_mutex);
    // Without its "up" at the start, a connection clears nothing: it simply goes.
    if (m_present)
        for (const auto& client : m_clients) client->CloseWithWill();
    m_present = false;
}

void MqttPresence::publishUp()
{
    // A failure here is a connection in trouble, which the events and the final flush report.
    std::string reason;
    for (size_t n = 0; n < m_clients.size(); ++n) m_clients[n]->Publish(m_stateTopics[n], kUp, sizeof kUp - 1, true, nullptr, reason);
}
