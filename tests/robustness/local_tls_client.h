#pragma once

// A local client that speaks TLS to the tunnel (its local side's self-signed "localhost"
// certificate is not verified: the local hop is the user's own machine).
#include "loopback_client.h"

#include <openssl/ssl.h>

#include <chrono>
#include <string>

class local_tls_client
{
public:
    // Connects and runs the TLS handshake; connected() tells whether both worked.
    explicit local_tls_client(unsigned short port);
    ~local_tls_client();
    local_tls_client(const local_tls_client&) = delete;
    local_tls_client& operator=(const local_tls_client&) = delete;

    bool connected() const { return tls_connection != nullptr; }
    bool send_all(const std::string& bytes);
    std::string read_exact(std::size_t n);

private:
    loopback_client tcp_connection;
    SSL_CTX* ctx = nullptr;
    SSL* tls_connection = nullptr;
};

// One echo exchange over an open local TLS connection; empty on success.
std::string echo_failure(local_tls_client& client, const std::string& payload);
