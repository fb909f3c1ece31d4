/*
 * Writes an nginx configuration into a fresh temporary folder, starts nginx on it and waits for
 * the port. The port is only known to be free at the moment it is picked, so each attempt picks a
 * new one and rewrites the configuration. The destructor stops the process before it deletes the
 * folder that holds its logs.
 */
#include "nginx_server.h"

#include "loopback_port.h"
#include "test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltrak::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a log that does not exist yet reads as
// empty.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string configuration(const std::string& dir, unsigned short port, const nginx_site& site)
{
    std::ostringstream c;
    // In the foreground and without a master, the started child is the serving process itself, so
    // stopping it stops nginx. The env line is needed because nginx drops most inherited
    // variables.
    c << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log info;\nenv OPENSSL_CONF;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  access_log " << dir << "/access.log;\n";
    // The built-in temp paths may lie in system folders that the test's user cannot write to.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    c << "  server {\n"
      << "    listen 127.0.0.1:" << port << " ssl;\n";
    for (const auto& [chain, key] : site.certificates)
        c << "    ssl_certificate " << chain << ";\n    ssl_certificate_key " << key << ";\n";
    c << "    ssl_protocols " << site.protocols << ";\n"
      << "    ssl_ciphers \"HIGH:!aNULL:!MD5:kGOST18:aGOST12:aGOST01:!eNULL\";\n";
    // Both directives come together, since nginx needs a CA to verify client certificates against.
    if (!site.client_ca.empty())
        c << "    ssl_client_certificate " << site.client_ca << ";\n    ssl_verify_client on;\n";
    c << "    location = / { return 200 \"cipher=$ssl_cipher protocol=$ssl_protocol client=$ssl_client_verify\\n\"; }\n"
      << "    location = /big { alias " << dir << "/big; }\n"
      << "  }\n}\n";
    return c.str();
}

} // namespace

nginx_server::nginx_server(const nginx_site& site)
{
    char pattern[] = "/tmp/veltrak-nginx-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("nginx_server: no temporary folder");
    dir_ = pattern;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // nginx starts.
    std::ofstream(dir_ + "/big", std::ios::binary) << std::string(big_size, 'b');

    // nginx cannot listen on port 0: take a free port, and another one if that was taken meanwhile.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = free_loopback_port();
        std::ofstream(dir_ + "/nginx.conf") << configuration(dir_, port_, site);
        tunnel_launch launch;
        launch.binary = "/usr/sbin/nginx";
        launch.args = {"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"};
        launch.workdir = dir_;
        launch.env = {{"OPENSSL_CONF", generated_test_certs().gost_conf}};
        // Only a process that listens is moved into process_; otherwise the local pointer destroys
        // it at the end of the pass, before the next attempt.
        auto process = std::make_unique<tunnel_process>(launch);
        if (process->wait_listening(port_, std::chrono::seconds(10)))
            process_ = std::move(process);
    }
    if (!process_)
        throw std::runtime_error("nginx does not start: " + read_file(dir_ + "/error.log"));
}

nginx_server::~nginx_server()
{
    process_.reset();  // stops nginx
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string nginx_server::access_log() const
{
    return read_file(dir_ + "/access.log");
}

} // namespace veltrak::test
