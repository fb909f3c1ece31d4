/*
 * Writes a tinyproxy configuration into a fresh temporary folder, runs the program on it through
 * tunnel_process and keeps both until destruction. The constructor tries up to five ports; each
 * try rewrites the configuration and waits for the socket to listen. The log is read from the same
 * folder, so it is available while the object lives.
 */
#include "tinyproxy_test_server.h"

#include "loopback_port.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace veltrak::test {

namespace {

std::string configuration(const std::string& dir, unsigned short port, const tinyproxy_options& options)
{
    std::ostringstream c;
    c << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n"
      << "LogLevel Info\nLogFile \"" << dir << "/tinyproxy.log\"\n";
    if (!options.user.empty())
        c << "BasicAuth " << options.user << " " << options.password << "\n";
    for (unsigned short allowed : options.connect_ports)
        c << "ConnectPort " << allowed << "\n";
    return c.str();
}

} // namespace

tinyproxy_test_server::tinyproxy_test_server(const tinyproxy_options& options)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/veltrak-tinyproxy-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("tinyproxy_test_server: no temporary folder");
    dir = pattern;

    // tinyproxy cannot listen on port 0: take a free port, and another one if that was taken meanwhile.
    std::string standard_error;
    for (int attempt = 0; attempt < 5 && !tinyproxy; ++attempt) {
        listen_port = free_loopback_port();
        std::ofstream(dir + "/tinyproxy.conf") << configuration(dir, listen_port, options);
        tunnel_launch launch;
        launch.binary = "/usr/bin/tinyproxy";
        // -d keeps tinyproxy in the foreground, so the child that is watched and signalled is the
        // proxy itself.
        launch.args = {"-d", "-c", dir + "/tinyproxy.conf"};
        launch.workdir = dir;
        auto process = std::make_unique<tunnel_process>(launch);
        // Returns early when the process ends, so a port conflict does not cost the full ten
        // seconds. A failed process is destroyed at the end of the pass, before the next one
        // reuses its files.
        if (process->wait_listening(listen_port, std::chrono::seconds(10)))
            tinyproxy = std::move(process);
        else
            standard_error = process->standard_error();
    }
    if (!tinyproxy)
        throw std::runtime_error("tinyproxy does not start: " + log() + standard_error);
}

tinyproxy_test_server::~tinyproxy_test_server()
{
    tinyproxy.reset(); // stops tinyproxy
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string tinyproxy_test_server::log() const
{
    std::ifstream in(dir + "/tinyproxy.log", std::ios::binary);
    // A log that does not exist yet reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace veltrak::test
