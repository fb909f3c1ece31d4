/*
 * Sits between one client and a server on loopback, passing bytes both ways while controlling how
 * the server's bytes are cut into writes. Client data goes straight through; server data collects
 * in a queue and leaves either in pieces of limited size or as a whole after a quiet period. The
 * accept, the reads, the writes and the timer run as handlers on one I/O thread, so the session's
 * state needs no lock. The list of segments is also read by other threads and is therefore guarded
 * by a mutex.
 */
#include "tcp_relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <future>
#include <limits>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Lives as long as the relay or a pending handler holds a shared pointer to it, so it must be
// owned by one before start() calls shared_from_this().
class tcp_relay::session : public std::enable_shared_from_this<tcp_relay::session>
{
public:
    session(tcp_relay& owner, tcp::socket client, std::size_t chunk, std::chrono::milliseconds pause, bool coalesce)
        : relay(owner), client_socket(std::move(client)), server_socket(client_socket.get_executor()),
          timer(client_socket.get_executor()), chunk_size(chunk), pause_length(pause), coalescing(coalesce)
    {}

    void start(unsigned short server_port)
    {
        error_code ec;
        server_socket.connect({asio::ip::address_v4::loopback(), server_port}, ec);
        if (ec) {
            stop();
            return;
        }
        // With Nagle's algorithm on, small chunks could be held back and merged before they reach
        // the client.
        client_socket.set_option(tcp::no_delay(true), ec);
        read_client();
        read_server();
    }

    void abort()
    {
        error_code ignored;
        // A zero linger time turns the close in stop() into a reset, so both options must be set
        // before it.
        client_socket.set_option(asio::socket_base::linger(true, 0), ignored);
        server_socket.set_option(asio::socket_base::linger(true, 0), ignored);
        stop();
    }

    void stop()
    {
        error_code ignored;
        timer.cancel();
        client_socket.close(ignored);
        server_socket.close(ignored);
    }

private:
    // Reads again only after the write has finished, because both use up_buffer.
    void read_client()
    {
        auto self = shared_from_this();
        client_socket.async_read_some(asio::buffer(up_buffer), [this, self](error_code ec, std::size_t n) {
            if (ec) {
                error_code ignored;
                // Passes on the end of the client's stream as a half-close, leaving the server's
                // direction open.
                server_socket.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            asio::async_write(server_socket, asio::buffer(up_buffer, n),
                              [this, self](error_code write_error, std::size_t) {
                                  if (!write_error)
                                      read_client();
                              });
        });
    }

    // Can read on during a write to the client, since the bytes are copied to pending first.
    void read_server()
    {
        auto self = shared_from_this();
        server_socket.async_read_some(asio::buffer(down_buffer), [this, self](error_code ec, std::size_t n) {
            if (ec) {
                server_done = true;
                flush_when_due();
                return;
            }
            pending.insert(pending.end(), down_buffer.begin(), down_buffer.begin() + n);
            if (coalescing)
                restart_quiet_period();
            else
                flush_when_due();
            read_server();
        });
    }

    void restart_quiet_period()
    {
        auto self = shared_from_this();
        // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
        // nothing. With a 300 ms period, reads at 0, 100 and 200 ms lead to one flush at 500 ms.
        timer.expires_after(pause_length);
        timer.async_wait([this, self](error_code ec) {
            if (!ec)
                flush_when_due();
        });
    }

    // Writes the next segment unless one is in flight or (in coalescing mode) the server is still talking.
    void flush_when_due()
    {
        // The segment must not change while its write is running. Returning loses nothing, as the
        // completion handlers call back here.
        if (writing || pausing)
            return;
        if (pending.empty()) {
            if (server_done) {
                error_code ignored;
                client_socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
            return;
        }
        // With a chunk size of 7, 20 pending bytes leave as 7, 7 and 6.
        std::size_t count = coalescing ? pending.size() : std::min(chunk_size, pending.size());
        segment.assign(pending.begin(), pending.begin() + count);
        pending.erase(pending.begin(), pending.begin() + count);
        {
            // Recorded before the write starts, so bytes the client has received are already
            // listed.
            std::lock_guard<std::mutex> lock(relay.mutex);
            relay.segments.push_back(segment);
        }
        writing = true;
        auto self = shared_from_this();
        asio::async_write(client_socket, asio::buffer(segment), [this, self](error_code ec, std::size_t) {
            writing = false;
            if (ec)
                return;
            if (coalescing) {
                flush_when_due();
                return;
            }
            // The pause lets each chunk reach the client as a read of its own.
            pausing = true;
            timer.expires_after(pause_length);
            timer.async_wait([this, self](error_code wait_error) {
                pausing = false;
                if (!wait_error)
                    flush_when_due();
            });
        });
    }

    tcp_relay& relay;
    tcp::socket client_socket;
    tcp::socket server_socket;
    asio::steady_timer timer;
    std::size_t chunk_size;
    std::chrono::milliseconds pause_length;
    bool coalescing;
    bool writing = false;
    bool pausing = false;
    bool server_done = false;
    std::array<unsigned char, 16384> up_buffer{};
    std::array<unsigned char, 16384> down_buffer{};
    std::deque<unsigned char> pending;
    std::vector<unsigned char> segment;
};

tcp_relay::tcp_relay(unsigned short server_port)
    : tcp_relay(server_port, std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(0), false)
{}

tcp_relay::tcp_relay(unsigned short server_port, chunked shape) : tcp_relay(server_port, shape.size, shape.pause, false)
{}

tcp_relay::tcp_relay(unsigned short server_port, coalesced shape) : tcp_relay(server_port, 0, shape.quiet, true) {}

tcp_relay::tcp_relay(unsigned short server_port, std::size_t chunk, std::chrono::milliseconds pause, bool coalesce)
    : listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
{
    listen_port = listener.local_endpoint().port();
    listener.async_accept([this, server_port, chunk, pause, coalesce](error_code ec, tcp::socket client) {
        if (ec)
            return;
        connection = std::make_shared<session>(*this, std::move(client), chunk, pause, coalesce);
        connection->start(server_port);
    });
    // Started after the accept is queued, because run() returns at once when there is no work.
    io_thread = std::thread([this] { io.run(); });
}

tcp_relay::~tcp_relay()
{
    // Closing everything on the I/O thread leaves run() without work, so the join can finish.
    asio::post(io, [this] {
        error_code ignored;
        listener.close(ignored);
        if (connection)
            connection->stop();
        connection.reset();
    });
    io_thread.join();
}

void tcp_relay::abort()
{
    std::promise<void> done;
    // The handler uses the local promise by reference, which the wait below keeps alive. Calling
    // this from the I/O thread would make it wait for itself.
    asio::post(io, [this, &done] {
        if (connection)
            connection->abort();
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<std::vector<unsigned char>> tcp_relay::segments_to_client() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return segments;
}
