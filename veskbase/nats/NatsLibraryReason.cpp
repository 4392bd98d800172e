/*
 * Puts a client library status into words and adds the last error's detail, cut free of its source
 * position and scrubbed, when that has the same status and differs from the status text.
 */
#include "veskbase/nats/NatsLibraryReason.h"

#include "veskbase/DaemonUrl.h"

namespace veskcore {

std::string NatsLibraryReason(natsStatus status, const std::vector<std::string>& secrets)
{
    std::string reason = natsStatus_GetText(status);
    natsStatus detailStatus = NATS_OK;
    const char* detail = nats_GetLastError(&detailStatus);
    if (detail == nullptr || detail[0] == '\0' || detailStatus != status) return reason;
    std::string text = detail;
    if (text[0] == '(') {  // "(conn.c:2088): No server available for connection"
        const size_t end = text.find("): ");
        // Without a closing "): " the text stays whole.
        if (end != std::string::npos) text.erase(0, end + 3);
    }
    if (!text.empty() && text != reason) reason += " (" + Scrub(text, secrets) + ")";
    return reason;
}

}  // namespace veskcore
