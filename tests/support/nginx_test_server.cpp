/*
 * Runs nginx on a configuration generated from the caller's options: certificates, protocols,
 * ciphers, session resumption and client verification. The constructor tries up to five ports and
 * keeps the first process that listens. Configuration, logs and the big file share one temporary
 * folder, which the destructor removes after nginx has stopped.
 */
#include "nginx_test_server.h"

#include "loopback_port.h"
#include "test_certs.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace veltrak::test {

namespace fs = std::filesystem;

namespace {

// Yields an empty string when the file cannot be opened, so both logs can be asked for before
// nginx has created them.
std::string contents_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Options left empty either fall back to a default (certificates, ciphers) or leave their
// directive out, so that nginx's own default holds (client verification, CA).
std::string configuration(const std::string& dir, unsigned short port, const nginx_server_options& options)
{
    std::ostringstream c;
    c << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log info;\nenv OPENSSL_CONF;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  access_log " << dir << "/access.log;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    c << "  server {\n"
      << "    listen 127.0.0.1:" << port << " ssl;\n";
    // A copy, so that the default GOST pair can be filled in without touching the caller's
    // options.
    auto certificates = options.certificates;
    if (certificates.empty())
        certificates = {{generated_test_certs().server_gost_chain, generated_test_certs().server_gost_key}};
    for (const auto& [chain, key] : certificates)
        c << "    ssl_certificate " << chain << ";\n    ssl_certificate_key " << key << ";\n";
    c << "    ssl_protocols " << options.protocols << ";\n"
      << "    ssl_ciphers \""
      << (options.ciphers.empty() ? "HIGH:!aNULL:!MD5:kGOST18:aGOST12:aGOST01:!eNULL" : options.ciphers) << "\";\n";
    // Resumption has two ways, tickets held by the client and a cache held by the server; both
    // must be off to force a full handshake on every connection.
    if (!options.resumption)
        c << "    ssl_session_tickets off;\n    ssl_session_cache off;\n";
    // Independent of the CA below: a CA alone does not make nginx ask for a client certificate, as
    // verification is off by default.
    if (!options.verify_client.empty())
        c << "    ssl_verify_client " << options.verify_client << ";\n";
    if (!options.client_ca.empty())
        c << "    ssl_client_certificate " << options.client_ca << ";\n";
    // The doubled backslash leaves \n in the configuration text, which nginx itself turns into a
    // line end. The equals sign matches the exact path only.
    c << "    location = / { return 200 \"cipher=$ssl_cipher protocol=$ssl_protocol "
         "client=$ssl_client_verify dn=$ssl_client_s_dn\\n\"; }\n"
      << "    location = /big { alias " << dir << "/big; }\n"
      << "  }\n}\n";
    return c.str();
}

} // namespace

nginx_test_server::nginx_test_server(const nginx_server_options& options)
{
    char pattern[] = "/tmp/veltrak-nginx-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("nginx_test_server: no temporary folder");
    dir = pattern;
    std::ofstream(dir + "/big", std::ios::binary) << std::string(big_size, 'b');

    // nginx cannot listen on port 0: take a free port, and another one if that was taken meanwhile.
    std::string standard_error;
    for (int attempt = 0; attempt < 5 && !nginx; ++attempt) {
        listen_port = free_loopback_port();
        std::ofstream(dir + "/nginx.conf") << configuration(dir, listen_port, options);
        tunnel_launch launch;
        launch.binary = "/usr/sbin/nginx";
        // The -e option sends messages to this log even before the configuration has been read.
        launch.args = {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
        launch.workdir = dir;
        launch.env = {{"OPENSSL_CONF", generated_test_certs().gost_conf}};
        // On failure the process is destroyed at the end of the pass, so its standard error is
        // copied out first; the exception carries that of the last attempt.
        auto process = std::make_unique<tunnel_process>(launch);
        if (process->wait_listening(listen_port, std::chrono::seconds(10)))
            nginx = std::move(process);
        else
            standard_error = process->standard_error();
    }
    if (!nginx)
        throw std::runtime_error("nginx does not start: " + error_log() + standard_error);
}

nginx_test_server::~nginx_test_server()
{
    nginx.reset(); // stops nginx
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// nginx logs a request after answering it, so a client that has just read its reply may have to
// poll for the line.
std::string nginx_test_server::access_log() const
{
    return contents_of(dir + "/access.log");
}

std::string nginx_test_server::error_log() const
{
    return contents_of(dir + "/error.log");
}

} // namespace veltrak::test
