#pragma once

// nginx as the remote server of a test: its own prefix, configuration and logs in a temporary
// folder, the GOST engine loaded through OPENSSL_CONF, one HTTPS site on a free loopback port.
//   GET /      answers "cipher=<suite> protocol=<version> client=<verification result>\n"
//   GET /big   a file of big_size bytes

#include "tunnel_process.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltrak::test {

struct nginx_site {
    std::vector<std::pair<std::string, std::string>> certificates;  // (PEM chain, key), any number
    std::string protocols = "TLSv1.2 TLSv1.3";
    std::string client_ca;  // when set, a client certificate of this CA is required
};

class nginx_server {
public:
    static constexpr std::size_t big_size = 300000;

    // Listening when the constructor returns; throws std::runtime_error when nginx does not start.
    explicit nginx_server(const nginx_site& site);
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    unsigned short port() const { return port_; }
    // Requests that reached the site so far, one line each.
    std::string access_log() const;

private:
    std::string dir_;
    unsigned short port_ = 0;
    std::unique_ptr<tunnel_process> process_;
};

} // namespace veltrak::test
