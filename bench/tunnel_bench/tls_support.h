// OpenSSL pieces shared by the benchmark's upstream server and its in-memory seal measurement.
#pragma once

#include <openssl/engine.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace bench {

struct ssl_ctx_free
{
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free
{
    void operator()(SSL* s) const { SSL_free(s); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;

// Loads the GOST engine as the default for all algorithms (once); throws when it is missing.
ENGINE* load_gost_engine();

// Text of the OpenSSL error queue (emptied), for exception messages.
std::string openssl_errors();

// TLS 1.2 server offering exactly one suite, with the GOST and the ECDSA certificate of
// `certs_dir` and a demanded client certificate. Without `resumable` every handshake is full.
ssl_ctx_ptr make_server_ctx(const std::string& certs_dir, const std::string& suite, bool resumable);

// TLS 1.2 client with the GOST client certificate of `certs_dir`, trusting its CA.
ssl_ctx_ptr make_client_ctx(const std::string& certs_dir, const std::string& suite);

} // namespace bench
