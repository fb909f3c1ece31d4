#pragma once

// nginx as the GOST TLS server of a test (TLS 1.2, the GOST suites, the engine loaded through
// OPENSSL_CONF), in a folder of its own and on a free loopback port. Every answer is the subject
// of the client certificate it received: "dn=<subject>\n" (empty subject: none).

#include "tunnel_process.h"

#include <memory>
#include <string>

namespace veltrak::test {

struct nginx_options {
    std::string verify_client;   // ssl_verify_client value ("on", "optional_no_ca"); empty: no request
    std::string client_ca;       // ssl_client_certificate: the issuers named in the request; may be empty
};

class nginx_test_server {
public:
    // Listening when the constructor returns; throws std::runtime_error otherwise.
    explicit nginx_test_server(const nginx_options& options);
    ~nginx_test_server();
    nginx_test_server(const nginx_test_server&) = delete;
    nginx_test_server& operator=(const nginx_test_server&) = delete;

    unsigned short port() const { return port_; }
    std::string error_log() const;

private:
    std::string dir_;
    unsigned short port_ = 0;
    std::unique_ptr<tunnel_process> process_;
};

} // namespace veltrak::test
