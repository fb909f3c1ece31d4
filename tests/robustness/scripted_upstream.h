#pragma once

// The remote server of the fault cases: a TLS server on 127.0.0.1 (RSA "localhost" certificate from
// the test CA, TLS 1.3 with AES-128-GCM, or TLS 1.2 for a case that needs it) whose connections each
// follow a script. Scripts are handed out in accept order; a connection without one echoes.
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

    int fd() const { return fd_; }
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
    // Seals records by hand after a TLS 1.3 handshake (see tls13_record_writer).
    std::string traffic_secret() const;
    // Holds the connection open, sending nothing, for `d` (returns early when the client closes).
    void stay_silent(std::chrono::milliseconds d);
    // Ends the connection with a TCP reset instead of a close.
    void reset();
    SSL* ssl() { return ssl_; }

private:
    int fd_;
    SSL* ssl_;
};

class scripted_upstream
{
public:
    using script = std::function<void(upstream_connection&)>;
    enum class protocol { tls13, tls12 };

    explicit scripted_upstream(const veltrak::test::test_certs& certs);
    ~scripted_upstream();

    unsigned short port() const { return tcp_->port(); }
    // The next accepted connection runs `s` over `p` instead of echoing.
    void push(script s, protocol p = protocol::tls13);
    int accepted() const { return tcp_->accepted(); }

private:
    void serve(int fd);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls13_{nullptr, &SSL_CTX_free};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls12_{nullptr, &SSL_CTX_free};
    std::mutex mutex_;
    std::deque<std::pair<script, protocol>> scripts_;
    std::unique_ptr<veltrak::test::tcp_test_server> tcp_;
};

// Reads and writes back until the client closes.
void echo_script(upstream_connection& c);
