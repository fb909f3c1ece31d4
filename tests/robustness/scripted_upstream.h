#pragma once

// The remote server of the fault cases: a GOST TLS 1.2 server on 127.0.0.1 (the test CA's GOST
// "localhost" certificate, GOST2012-GOST8912-GOST8912) whose connections each follow a script.
// Scripts are handed out in accept order; a connection without one echoes.
#include "tcp_test_server.h"
#include "test_certs.h"

#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class upstream_connection
{
public:
    upstream_connection(int fd, SSL_CTX* ctx);
    ~upstream_connection();

    int fd() const { return socket_fd; }
    // Raw bytes from the client before any TLS: waits for the first bytes (its ClientHello).
    std::string read_raw();
    void send_raw(const std::string& bytes);
    // TLS server handshake; true when it completed.
    bool handshake();
    // Plaintext from the client: at least one byte, or "" when it closed or timed out.
    std::string read_some();
    // Plaintext from the client until `text` has arrived; false when the connection ended before.
    bool read_until(const std::string& text);
    bool write(const std::string& plaintext);
    // The records that write() would send, as bytes to send (or mangle) with send_raw.
    std::string seal(const std::string& plaintext);
    // The close-notify alert as bytes.
    std::string close_notify();
    // Holds the connection open, sending nothing, for `d` (returns early when the client closes).
    void stay_silent(std::chrono::milliseconds d);
    // Ends the connection with a TCP reset instead of a close.
    void reset();
    SSL* ssl() { return tls_connection; }

private:
    std::string sealed(const std::function<void(SSL*)>& produce);

    int socket_fd;
    SSL* tls_connection;
};

class scripted_upstream
{
public:
    using script = std::function<void(upstream_connection&)>;

    explicit scripted_upstream(const veltrak::test::test_certs& certs);
    ~scripted_upstream();

    unsigned short port() const { return tcp_server->port(); }
    // The next accepted connection runs `s` instead of echoing.
    void push(script s);
    int accepted() const { return tcp_server->accepted(); }

private:
    void serve(int fd);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_context{nullptr, &SSL_CTX_free};
    std::mutex mutex;
    std::deque<script> scripts;
    std::unique_ptr<veltrak::test::tcp_test_server> tcp_server;
};

// Reads and writes back until the client closes.
void echo_script(upstream_connection& c);
