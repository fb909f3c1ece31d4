/*
 * Runs blocking OpenSSL calls over a loopback TCP connection. The constructor keeps the session
 * only after a complete handshake, and the other methods take a null session as not connected.
 * echo_failure sends a whole payload before reading any of it back, so the path must be able to
 * buffer what is not yet read.
 */
#include "local_tls_client.h"

#include <openssl/err.h>

#include <sys/socket.h>
#include <sys/time.h>

local_tls_client::local_tls_client(unsigned short port) : tcp_connection(port)
{
    if (!tcp_connection.connected())
        return;
    // Every blocking TLS read is bounded: a stalled tunnel fails the test instead of hanging it.
    timeval limit{60, 0};
    ::setsockopt(tcp_connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp_connection.fd());
    if (SSL_connect(ssl) == 1)
        tls_connection = ssl;
    else
        SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
    // result of a later call.
    ERR_clear_error();
}

local_tls_client::~local_tls_client()
{
    if (tls_connection) {
        // Sends the close-notify without waiting for the tunnel's. SSL_set_fd leaves the socket's
        // ownership with tcp_connection, so freeing the session does not close it.
        SSL_shutdown(tls_connection);
        SSL_free(tls_connection);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
}

bool local_tls_client::send_all(const std::string& bytes)
{
    return tls_connection &&
           SSL_write(tls_connection, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::string local_tls_client::read_exact(std::size_t n)
{
    std::string data;
    char buffer[16384];
    while (tls_connection && data.size() < n) {
        // Asks for no more than is missing: for 20000 bytes, at most 16384 first. A timeout or
        // close ends the loop and returns what has arrived.
        const int got = SSL_read(tls_connection, buffer, static_cast<int>(std::min(sizeof buffer, n - data.size())));
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

std::string echo_failure(local_tls_client& client, const std::string& payload)
{
    if (!client.connected())
        return "no TLS session with the tunnel";
    if (!client.send_all(payload))
        return "send failed";
    const std::string back = client.read_exact(payload.size());
    if (back.size() != payload.size())
        return "echo incomplete: " + std::to_string(back.size()) + " of " + std::to_string(payload.size()) + " bytes";
    if (back != payload)
        return "echo corrupted";
    return "";
}
