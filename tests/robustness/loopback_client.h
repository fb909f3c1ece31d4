#pragma once

// A local client of the tunnel: one TCP connection to 127.0.0.1, with every wait bounded.
#include <chrono>
#include <string>

class loopback_client
{
public:
    // Connects (blocking, bounded); connected() tells whether it worked.
    explicit loopback_client(unsigned short port);
    ~loopback_client();
    loopback_client(const loopback_client&) = delete;
    loopback_client& operator=(const loopback_client&) = delete;

    bool connected() const { return socket_fd >= 0; }
    int fd() const { return socket_fd; }

    bool send_all(const std::string& bytes);
    // Reads until `n` bytes have arrived, the peer closed, or `limit` passed.
    std::string read_exact(std::size_t n, std::chrono::milliseconds limit);

    struct until_close
    {
        std::string data;
        bool closed = false; // the tunnel closed or reset the connection
        bool reset = false;  // by a reset: the client can tell a cut from a complete stream
        std::chrono::milliseconds waited{0};
    };
    // Reads everything until the tunnel ends the connection or `limit` passes; once `ack_after`
    // has arrived (when not empty), sends `ack` once.
    until_close read_until_close(std::chrono::milliseconds limit, const std::string& ack_after = "",
                                 const std::string& ack = "");

    // Ends the connection with a TCP reset.
    void reset();
    void close();

private:
    // Waits for the socket to become readable; false on timeout.
    bool wait_readable(std::chrono::steady_clock::time_point end);

    int socket_fd = -1;
};

// One echo exchange through the tunnel on a new connection: `payload` out, the same bytes back.
// Empty on success, otherwise what went wrong.
std::string echo_failure(unsigned short port, const std::string& payload, std::chrono::milliseconds limit);
// The same over an already open connection.
std::string echo_failure(loopback_client& client, const std::string& payload, std::chrono::milliseconds limit);

// Bytes a plain-mode client can send: a leading letter (so the tunnel does not expect TLS), then
// pseudo-random bytes from `seed`.
std::string plain_payload(std::size_t size, unsigned seed);
