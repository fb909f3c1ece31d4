#pragma once

// nginx as the remote server of a test: its own prefix, configuration and logs in a temporary
// folder, the GOST engine loaded through OPENSSL_CONF, one HTTPS site on a free loopback port.
//   GET /      answers "cipher=<suite> protocol=<version> client=<verification result> dn=<client
//              certificate subject, empty without one>\n"
//   GET /big   a file of big_size bytes

#include "tunnel_process.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltrak::test {

struct nginx_server_options
{
    // (PEM chain, key), any number; empty: the GOST "localhost" server certificate.
    std::vector<std::pair<std::string, std::string>> certificates;
    std::string protocols = "TLSv1.2 TLSv1.3";
    std::string ciphers;       // ssl_ciphers; empty: every GOST suite and the usual strong ones
    bool resumption = true;    // false: no session tickets or cache, every handshake is a full one
    std::string verify_client; // ssl_verify_client value ("on", "optional_no_ca"); empty: no request
    std::string client_ca;     // ssl_client_certificate: the issuers named in the request; may be empty
};

class nginx_test_server
{
public:
    static constexpr std::size_t big_size = 300000;

    // Listening when the constructor returns; throws std::runtime_error when nginx does not start.
    explicit nginx_test_server(const nginx_server_options& options);
    ~nginx_test_server();
    nginx_test_server(const nginx_test_server&) = delete;
    nginx_test_server& operator=(const nginx_test_server&) = delete;

    unsigned short port() const { return listen_port; }
    // Requests that reached the site so far, one line each.
    std::string access_log() const;
    std::string error_log() const;

private:
    std::string dir;
    unsigned short listen_port = 0;
    std::unique_ptr<tunnel_process> nginx;
};

} // namespace veltrak::test
