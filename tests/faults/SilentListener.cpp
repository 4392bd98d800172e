/*
 * Holds a loopback socket that listens from construction to destruction and never calls accept, so
 * a client's connection stays queued, where WaitForClient can see it.
 */
#include "tests/faults/SilentListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

SilentListener::SilentListener()
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still 0, so bind picks a free one and getsockname writes it back
    // for Url().
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_fd, 64) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
        return;
    }
    m_port = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    if (m_fd >= 0) close(m_fd);
}

std::string SilentListener::Url() const
{
    return "nats://127.0.0.1:" + std::to_string(m_port);
}

bool SilentListener::WaitForClient(double seconds) const
{
    // A listening socket polls readable while a completed connection waits to be accepted.
    pollfd pending{m_fd, POLLIN, 0};
    // 0.5 seconds becomes 500 ms; a timeout (0) and an error (-1) both give false.
    return poll(&pending, 1, static_cast<int>(seconds * 1000)) == 1;
}
