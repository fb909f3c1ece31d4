/*
 * Fills the accept queue of a listening socket that is never accepted from, using non-blocking
 * connects of its own. The constructor adds fillers one at a time until one is still pending after
 * a short wait, which is the sign that the queue is full. The listener and all fillers must stay
 * open for the object's lifetime, because closing them would end that state.
 */
#include "full_listen_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veltrak::test {

namespace {

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// True when a non-blocking connect of `fd` completed within `ms`; false while it is still pending.
bool connected_within(int fd, int ms)
{
    // A connect that failed also wakes poll, so writability alone proves nothing; SO_ERROR tells
    // success from failure.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, ms) != 1)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
        throw std::runtime_error(std::string("full_listen_queue: a filler failed: ") + std::strerror(error));
    return true;
}

} // namespace

full_listen_queue::full_listen_queue()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port back into the same
    // structure.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 0) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("full_listen_queue: ") + std::strerror(errno));
    listening_port = ntohs(address.sin_port);

    // The accept queue takes a connection or two beyond the backlog of 0; the SYN after that is dropped.
    const sockaddr_in target = loopback(listening_port);
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
            continue;
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error means that
        // the queue cannot be tested this way.
        if (errno != EINPROGRESS)
            throw std::runtime_error(std::string("full_listen_queue: connect: ") + std::strerror(errno));
        // The pending filler stays in the list for the destructor to close. If two connects
        // complete and the third hangs, the constructor returns with three fillers.
        if (!connected_within(fd, 300))
            return;
    }
    throw std::runtime_error("full_listen_queue: the listen queue never filled");
}

full_listen_queue::~full_listen_queue()
{
    for (int fd : fillers)
        ::close(fd);
    if (listener >= 0)
        ::close(listener);
}

} // namespace veltrak::test
