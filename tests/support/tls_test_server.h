#pragma once

// An OpenSSL TLS server on 127.0.0.1 for tests and benchmarks, in the test process. Each connection
// runs on its own thread: the handshake (SSL_accept), then the behaviour (echo by default). The GOST
// engine is loaded first, so GOST certificates and cipher suites work. Stops and joins in its
// destructor.
//
//   veltrak::test::tls_server_options o;
//   o.cert_file = certs.server_gost_chain; o.key_file = certs.server_gost_key;
//   o.cipher_list = "GOST2012-GOST8912-GOST8912"; o.max_version = TLS1_2_VERSION;
//   veltrak::test::tls_test_server server(o);      // listening now
//   connect to 127.0.0.1:server.port() ...

#include "tcp_test_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrak::test {

// Loads the GOST engine once per process and makes it the default for all its algorithms.
// Returns false (and the server offers only ordinary suites) when the engine is missing.
bool load_gost_engine();

struct tls_server_options
{
    std::string cert_file; // PEM: end certificate, then its chain
    std::string key_file;  // PEM private key
    std::string ca_file;   // PEM roots that verify client certificates

    std::string cipher_list;  // TLS 1.2 suites (SSL_CTX_set_cipher_list); empty: default
    std::string ciphersuites; // TLS 1.3 suites (SSL_CTX_set_ciphersuites); empty: default
    int min_version = 0;      // e.g. TLS1_2_VERSION; 0: library default
    int max_version = 0;      // e.g. TLS1_2_VERSION; 0: highest

    bool request_client_cert = false; // send a CertificateRequest
    bool require_client_cert = false; // and fail the handshake without a valid one
    // Subjects of these PEM certificates are sent as the acceptable CA names; empty: those of ca_file.
    std::vector<std::string> client_ca_name_files;

    // Last say on the context before it is used (session cache, tickets, ...).
    std::function<void(SSL_CTX*)> configure;
    // Runs after a successful handshake on the connection's thread; the server then sends its
    // close-notify (unless the behaviour already shut down) and closes. Default: echo until the
    // client closes.
    std::function<void(SSL*)> behaviour;
};

// Echoes every record back until the peer closes or fails.
void echo_behaviour(SSL* ssl);

// A GOST TLS 1.2 server with the generated GOST certificate that demands a client certificate
// from the generated GOST root.
tls_server_options gost_client_auth_server_options(const std::string& suite = "GOST2012-GOST8912-GOST8912");

class tls_test_server
{
public:
    // Throws std::runtime_error when the files cannot be loaded or the port cannot be bound.
    explicit tls_test_server(tls_server_options options);
    ~tls_test_server();

    unsigned short port() const { return tcp_server->port(); }
    int handshakes() const { return completed_handshakes; } // completed server handshakes
    // Waits (at most `seconds`) until `count` handshakes completed or failed; false on time-out.
    // The client can finish before the server thread has counted its side.
    bool wait_for_handshakes(int count, int seconds = 5) const;
    int failed_handshakes() const { return failed; }
    bool last_session_reused() const { return reused; } // of the latest completed handshake
    std::string last_cipher() const;                    // OpenSSL name, latest handshake
    std::string last_version() const;                   // "TLSv1.2", "TLSv1.3", latest handshake
    bool last_client_cert_present() const { return client_cert; }
    std::string last_error() const; // OpenSSL error text of the latest failure
    // Stops accepting and closes every connection.
    void stop() { tcp_server->stop(); }

private:
    void serve(int fd);

    tls_server_options server_options;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_context{nullptr, &SSL_CTX_free};
    std::atomic<int> completed_handshakes{0};
    std::atomic<int> failed{0};
    std::atomic<bool> reused{false};
    std::atomic<bool> client_cert{false};
    mutable std::mutex mutex;
    std::string cipher;
    std::string version;
    std::string error;
    std::unique_ptr<tcp_test_server> tcp_server;
};

} // namespace veltrak::test
