#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/publish/Settings.h"
#include "tools/publish/StopRequest.h"
#include "veskbase/DaemonUrl.h"

// What vesk-publish needs of the bus it publishes on. One backend per bus (tools/publish/<bus>/),
// picked by the scheme of VESK_DAEMON.

// One channel's events: made once, then published again and again, each with its own id.
class ChannelEvents {
public:
    virtual ~ChannelEvents() = default;

    // Publishes event `number` (its id is the channel's prefix and the number); false, with the
    // last error set, when the bus refuses it.
    virtual bool Publish(long long number) = 0;

    // The id of the event last published.
    virtual const std::string& LastId() const = 0;
};

// The publisher's side of the presence convention on the bus: it makes its channels known to
// the daemon, says "up" for them at the start, when asked and on every probe, and "down" at
// the end.
class PublisherPresence {
public:
    virtual ~PublisherPresence() = default;

    // Makes the channels known, starts answering probes and says "up"; false, with the last
    // error set, when the daemon refuses it.
    virtual bool Start() = 0;

    // "up" again, while present. Any thread.
    virtual void Announce() = 0;

    // "down" if it said "up"; probes and announcements go unanswered from now on.
    virtual void Close() = 0;
};

// The connection to the daemon. Its end closes the connection and releases everything it made.
class Bus {
public:
    virtual ~Bus() = default;

    // Checked before any event goes out, after Presence: false, with the last error set, when an event of the
    // run would be more than the daemon takes in one message.
    virtual bool CheckEventSize(const Settings& settings) = 0;

    // The events of `channel`; null, with the last error set, when they cannot be made. On the
    // buses that carry attributes, each event carries the id given to Presence, which comes
    // first, and its number on the channel (the numbering convention).
    virtual std::unique_ptr<ChannelEvents> Events(const Settings& settings, const std::string& channel) = 0;

    // The presence of the publisher `id` on `channels`, which the bus keeps until its end.
    virtual PublisherPresence& Presence(const std::string& id, const std::vector<std::string>& channels) = 0;

    // Sends what is still buffered; false, with the last error set, when it cannot.
    virtual bool Flush() = 0;

    // The events that Publish took and dropped, for a daemon out of reach that would keep
    // nothing for its subscribers anyway.
    virtual unsigned long long Dropped() const = 0;
};

// Whether events may go to `name` on `bus`: a channel of that bus, by the rules of the watcher's
// bus client, outside the presence convention, whose channels this program publishes itself.
// False, with the last error set, when not.
bool CheckChannelToPublish(veskcore::Bus bus, const std::string& name);

// Connects to `daemon`, with the settings of the environment as the bus client reads them;
// null, with the last error set (URLs masked), when it cannot. A publication that would wait for
// a daemon out of reach gives up once `stop` is raised.
std::unique_ptr<Bus> ConnectBus(const veskcore::DaemonUrls& daemon, const StopRequest& stop);
