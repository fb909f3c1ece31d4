#pragma once

// A TCP relay on loopback in front of a real server. It forwards the client's bytes unchanged and
// reshapes the server's byte stream into the segments a test needs: either small chunks with a pause
// between them (one server message over several reads), or everything the server wrote until it has
// been quiet for a moment in one write (several messages in one read), or unchanged. It can also drop
// the connection with a reset, as a server that has gone away. Serves one connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class tcp_relay
{
public:
    struct chunked
    {
        std::size_t size;
        std::chrono::milliseconds pause;
    };
    struct coalesced
    {
        std::chrono::milliseconds quiet;
    };

    explicit tcp_relay(unsigned short server_port);
    tcp_relay(unsigned short server_port, chunked shape);
    tcp_relay(unsigned short server_port, coalesced shape);
    ~tcp_relay();
    tcp_relay(const tcp_relay&) = delete;
    tcp_relay& operator=(const tcp_relay&) = delete;

    unsigned short port() const { return listen_port; }
    // Resets both connections (no orderly close) and returns once that is done.
    void abort();
    // Every write made towards the client, in order, with its bytes.
    std::vector<std::vector<unsigned char>> segments_to_client() const;

    class session;

private:
    tcp_relay(unsigned short server_port, std::size_t chunk, std::chrono::milliseconds pause, bool coalesce);

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener;
    unsigned short listen_port = 0;
    std::shared_ptr<session> connection;
    mutable std::mutex mutex;
    std::vector<std::vector<unsigned char>> segments;
    std::thread io_thread;
};
