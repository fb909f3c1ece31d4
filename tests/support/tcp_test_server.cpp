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

tcp_test_server::tcp_test_server(handler on_connection) : on_connection_(std::move(on_connection))
{
    // A peer that has gone must give the writer an error, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe(wake_pipe_) != 0)
        throw std::runtime_error("pipe failed");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string error = std::strerror(errno);
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        ::close(wake_pipe_[0]);
        ::close(wake_pipe_[1]);
        throw std::runtime_error("test server cannot listen on 127.0.0.1: " + error);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

tcp_test_server::~tcp_test_server()
{
    stop();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void tcp_test_server::stop()
{
    if (stopping_.exchange(true))
        return;
    const char wake = 1;
    (void)!::write(wake_pipe_[1], &wake, 1);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_)
            ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : connections_)
        c.thread.join();
    for (auto& c : connections_)
        ::close(c.fd);
    connections_.clear();
}

void tcp_test_server::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0 || stopping_)
            return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back({fd, std::thread()});
        connections_.back().thread = std::thread([this, fd] {
            on_connection_(fd);
            // Leave the fd open until stop() so that it cannot be reused while stop() shuts it down.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

} // namespace veltrak::test
