/*
 * Runs a thread that calls Announce about once a second until the destructor stops and joins it,
 * so the presence must outlive the Announcer.
 */
#include "tools/publish/Announcer.h"

#include <chrono>

namespace {

constexpr auto kAnnounceInterval = std::chrono::seconds(1);

}  // namespace

Announcer::Announcer(PublisherPresence* presence)
    : m_thread([this, presence] {
          while (!m_stop.WaitUntil(std::chrono::steady_clock::now() + kAnnounceInterval))
              presence->Announce();
      })
{
}

Announcer::~Announcer()
{
    m_stop.Raise();
    m_thread.join();
}
