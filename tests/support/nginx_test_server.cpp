#include "nginx_test_server.h"

#include "loopback_port.h"
#include "test_certs.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace veltrak::test {

nginx_test_server::nginx_test_server(const nginx_options& options)
{
    const test_certs& certs = generated_test_certs();
    char pattern[] = "/tmp/veltrak-nginx-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/tmp");
    port_ = free_loopback_port();

    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << kind << "_temp_path " << dir_ << "/tmp;\n";
    conf << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << certs.file("server-gost.crt") << ";\n"
         << "    ssl_certificate_key " << certs.server_gost_key << ";\n"
         << "    ssl_protocols TLSv1.2;\n"
         << "    ssl_ciphers GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:GOST2012-MAGMA-MAGMAOMAC:GOST2012-GOST8912-GOST8912;\n";
    if (!options.verify_client.empty())
        conf << "    ssl_verify_client " << options.verify_client << ";\n";
    if (!options.client_ca.empty())
        conf << "    ssl_client_certificate " << options.client_ca << ";\n";
    conf << "    location / { return 200 \"dn=$ssl_client_s_dn\\n\"; }\n"
         << "  }\n}\n";
    conf.close();

    tunnel_launch launch;
    launch.binary = "/usr/sbin/nginx";
    launch.args = {"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"};
    launch.workdir = dir_;
    launch.env = {{"OPENSSL_CONF", certs.gost_conf}};
    process_ = std::make_unique<tunnel_process>(launch);
    if (!process_->wait_listening(port_, std::chrono::seconds(10)))
        throw std::runtime_error("nginx does not listen: " + error_log() + process_->standard_error());
}

nginx_test_server::~nginx_test_server()
{
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string nginx_test_server::error_log() const
{
    std::ifstream in(dir_ + "/error.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace veltrak::test
