#pragma once

#include <string_view>

// The names that VESK's programs and the bus client agree on, whoever publishes or watches.
namespace veskcore {

// The header that carries a VESK event's id.
inline constexpr const char* kEventIdHeader = "Vesk-Event-Id";

// The VESK numbering convention: a publisher sends with each event its id in the header
// kPublisherHeader and the event's number in kSequenceHeader, in decimal, 1 for its first event
// on a channel and one more for each next one on that channel. A watcher that sees a number skip
// ahead reports the events between as lost; a number that goes back is a publisher that started
// again. MQTT 5 carries both as user properties of the same names.
inline constexpr const char* kSequenceHeader = "Vesk-Sequence";

// The VESK presence convention. A publisher of channel C subscribes to kPresencePrefix + C
// (which makes C known to the daemon) and to kProbeSubject, and publishes "up" on
// kPublisherStatePrefix + C, with its id in the header kPublisherHeader, when it starts, every
// second and at once when a probe arrives; and "down" when it closes.
inline constexpr std::string_view kConventionPrefix = "_VESK.";
inline constexpr std::string_view kPresencePrefix = "_VESK.PRESENCE.";
inline constexpr std::string_view kPublisherStatePrefix = "_VESK.PUBSTATE.";
inline constexpr const char* kProbeSubject = "_VESK.PROBE";
inline constexpr const char* kPublisherHeader = "Vesk-Publisher";

}  // namespace veskcore
