#pragma once

// Both ends of a TLS connection in one thread over memory: an OpenSSL server, and as its client
// either the platform layer or plain OpenSSL, each with its memory BIOs.

#include "platform/sspi.h"

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace platform_bench {

struct server_end
{
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;  // records for the server
    BIO* out = nullptr; // records from the server
    ~server_end();
};

// A server for the suite with the given certificate chain and key.
bool make_server(server_end& server, const std::string& cert, const std::string& key, const std::string& suite);

// The layer as client: full handshake over memory; false on failure.
bool layer_handshake(CredHandle& credentials, server_end& server, CtxtHandle& context);

struct plain_client
{
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    ~plain_client();
};
bool plain_handshake(plain_client& client, server_end& server, const std::string& suite);

// Moves every byte waiting in `from` into `to`.
void pump(BIO* from, BIO* to);

} // namespace platform_bench
