#pragma once

// An OpenSSL TLS server over memory buffers: the real peer of the platform layer's client inside a
// fuzz target, with no sockets and no threads.
#include "fuzz_certificates.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

struct ssl_ctx_deleter
{
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct ssl_deleter
{
    void operator()(SSL* p) const { SSL_free(p); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;

// What the server negotiates: one protocol version and one cipher suite.
struct server_suite
{
    int version;         // TLS1_2_VERSION or TLS1_3_VERSION
    const char* cipher;  // an OpenSSL cipher (TLS 1.2) or TLS 1.3 suite name
    int session_tickets; // TLS 1.3 tickets sent after the handshake
};

ssl_ctx_ptr make_server_context(const server_suite& suite, const identity& id);

class memory_tls_server
{
public:
    explicit memory_tls_server(SSL_CTX* ctx);

    // Bytes that arrived from the client.
    void receive(const std::string& bytes);
    // Advances the handshake; true once it is complete.
    bool handshake();
    // Whatever the server has written since the last call.
    std::string take_output();

    // One application data record (at most 16384 bytes) appended to the output.
    bool seal(const std::uint8_t* data, std::size_t size);
    void key_update();
    void request_renegotiation();
    void close_notify();

private:
    ssl_ptr ssl;
    BIO* incoming = nullptr; // owned by ssl
    BIO* outgoing = nullptr; // owned by ssl
};
