#pragma once

// tinyproxy (Debian's tinyproxy-bin) as the office proxy of a test: its own configuration and log in a
// temporary folder, listening on a free loopback port, in the foreground as a child of the test.

#include "tunnel_process.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrak::test {

struct tinyproxy_options
{
    // Basic authentication when user is not empty (tinyproxy takes letters, digits, "-", "." and "_").
    std::string user;
    std::string password;
    // The only ports CONNECT may reach; empty: any.
    std::vector<unsigned short> connect_ports;
};

class tinyproxy_test_server
{
public:
    // Listening when the constructor returns; throws std::runtime_error when tinyproxy does not start.
    explicit tinyproxy_test_server(const tinyproxy_options& options);
    ~tinyproxy_test_server();
    tinyproxy_test_server(const tinyproxy_test_server&) = delete;
    tinyproxy_test_server& operator=(const tinyproxy_test_server&) = delete;

    unsigned short port() const { return listen_port; }
    // Its log: one "Request (file descriptor N): CONNECT host:port HTTP/1.1" line per request, among others.
    std::string log() const;

private:
    std::string dir;
    unsigned short listen_port = 0;
    std::unique_ptr<tunnel_process> tinyproxy;
};

} // namespace veltrak::test
