// `openssl s_server` running the GOST engine, for one connection: it writes what it receives to a
// file in its own folder and sends what the test writes into its standard input (the session ends
// when that input ends, so it stays open until close_input or the end of the fixture).
#pragma once

#include "tunnel_process.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veltrak::test {

class gost_s_server
{
public:
    // `suite`: the server's only cipher suite (TLS 1.2); the client certificate is required.
    explicit gost_s_server(const std::string& suite);
    ~gost_s_server();
    gost_s_server(const gost_s_server&) = delete;
    gost_s_server& operator=(const gost_s_server&) = delete;

    unsigned short port() const { return listen_port; }

    // What the server sends; false once it ended.
    bool send(const void* data, std::size_t size);
    void close_input();

    // The file that holds what the server received so far.
    std::string received_file() const { return work_dir + "/stdout.txt"; }
    std::uint64_t received_size() const;
    std::string errors() const { return process->standard_error(); }

private:
    std::string work_dir;
    int input = -1;
    unsigned short listen_port = 0;
    std::unique_ptr<tunnel_process> process;
};

} // namespace veltrak::test
