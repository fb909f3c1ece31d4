/*
 * Accepts loopback connections on one thread and runs the handler for each on its own thread. The
 * acceptor sleeps in poll on the listening socket and a pipe; stop() writes to the pipe, joins the
 * acceptor, shuts the connections down to unblock their handlers, joins those threads and closes
 * the sockets. The connection list is guarded by the mutex while the acceptor may still add to it.
 */
#include "tcp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veltrak::test {

tcp_test_server::tcp_test_server(handler on_connection) : connection_handler(std::move(on_connection))
{
    // A peer that has gone must give the writer an error, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe(wake_pipe) != 0)
        throw std::runtime_error("pipe failed");
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd, 16) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, as the close calls may change errno.
        const std::string error = std::strerror(errno);
        if (listen_fd >= 0)
            ::close(listen_fd);
        ::close(wake_pipe[0]);
        ::close(wake_pipe[1]);
        throw std::runtime_error("test server cannot listen on 127.0.0.1: " + error);
    }
    listen_port = ntohs(address.sin_port);
    // Started last, since the loop uses the sockets and the pipe set up above.
    acceptor_thread = std::thread([this] { accept_loop(); });
}

tcp_test_server::~tcp_test_server()
{
    stop();
    ::close(listen_fd);
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
}

void tcp_test_server::stop()
{
    // A second call, such as the destructor's after an explicit stop(), returns here; joining
    // twice would throw.
    if (stopping.exchange(true))
        return;
    const char wake = 1;
    (void)!::write(wake_pipe[1], &wake, 1);
    acceptor_thread.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& c : connections)
            ::shutdown(c.fd, SHUT_RDWR);
    }
    // No lock is needed from here on: the acceptor has been joined, so the list no longer grows.
    for (auto& c : connections)
        c.thread.join();
    for (auto& c : connections)
        ::close(c.fd);
    connections.clear();
}

void tcp_test_server::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before accepting, so a connection still waiting at the stop is left alone.
        if (fds[1].revents != 0 || stopping)
            return;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted_count;
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back({fd, std::thread()});
        connections.back().thread = std::thread([this, fd] {
            connection_handler(fd);
            // Leave the fd open until stop() so that it cannot be reused while stop() shuts it down.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

} // namespace veltrak::test
