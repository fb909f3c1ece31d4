#pragma once

// A loopback TCP server for tests: listens on 127.0.0.1 on a port the system picks, serves every
// accepted connection on a thread of its own with the given handler, and stops in its destructor
// (sockets shut down, every thread joined), so a handler blocked on a silent peer cannot hang a test.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace veltrak::test {

class tcp_test_server
{
public:
    // Called on the connection's own thread with the connected socket; the server closes it after.
    using handler = std::function<void(int fd)>;

    // Listening when the constructor returns; throws std::runtime_error when it cannot listen.
    explicit tcp_test_server(handler on_connection);
    ~tcp_test_server();

    tcp_test_server(const tcp_test_server&) = delete;
    tcp_test_server& operator=(const tcp_test_server&) = delete;

    unsigned short port() const { return listen_port; }
    // Connections accepted so far.
    int accepted() const { return accepted_count; }
    // Stops accepting and unblocks every connection (shutdown), then joins all threads.
    void stop();

private:
    struct connection
    {
        int fd;
        std::thread thread;
    };

    void accept_loop();

    handler connection_handler;
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    unsigned short listen_port = 0;
    std::atomic<int> accepted_count{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<connection> connections;
    std::thread acceptor_thread;
};

} // namespace veltrak::test
