#include "scripted_upstream.h"

#include "tls_test_server.h"

#include <openssl/err.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace {

// The key log line of the handshake that runs on this thread.
thread_local std::string server_traffic_secret;

void remember_secret(const SSL*, const char* line)
{
    const std::string text = line;
    const std::string label = "SERVER_TRAFFIC_SECRET_0 ";
    if (text.compare(0, label.size(), label) == 0)
        server_traffic_secret = text.substr(text.rfind(' ') + 1);
}

SSL_CTX* make_context(const veltrak::test::test_certs& certs, int version, const char* ciphers)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.server_rsa_chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.server_rsa_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted upstream: cannot load the RSA server certificate");
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    if (version == TLS1_3_VERSION)
        SSL_CTX_set_ciphersuites(ctx, ciphers);
    else
        SSL_CTX_set_cipher_list(ctx, ciphers);
    // No tickets: the first record after the handshake is number 0 of the traffic secret.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_keylog_callback(ctx, remember_secret);
    return ctx;
}

} // namespace

upstream_connection::upstream_connection(int fd, SSL_CTX* ctx) : fd_(fd), ssl_(SSL_new(ctx))
{
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_set_fd(ssl_, fd_);
}

upstream_connection::~upstream_connection()
{
    SSL_free(ssl_);
    ERR_clear_error();
}

std::string upstream_connection::read_raw()
{
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void upstream_connection::send_raw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

bool upstream_connection::handshake()
{
    server_traffic_secret.clear();
    return SSL_accept(ssl_) == 1;
}

std::string upstream_connection::traffic_secret() const
{
    return server_traffic_secret;
}

std::string upstream_connection::read_some()
{
    char buffer[16384];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool upstream_connection::read_until(const std::string& text)
{
    std::string got;
    while (got.find(text) == std::string::npos) {
        const std::string more = read_some();
        if (more.empty())
            return false;
        got += more;
    }
    return true;
}

bool upstream_connection::write(const std::string& plaintext)
{
    return SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size())) ==
           static_cast<int>(plaintext.size());
}

void upstream_connection::stay_silent(std::chrono::milliseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0)
            return;  // closed (or stopped by the test server)
    }
}

void upstream_connection::reset()
{
    // Disconnecting a connected TCP socket aborts it: the peer gets a reset, not a close.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspecified, sizeof unspecified);
}

void echo_script(upstream_connection& c)
{
    if (!c.handshake())
        return;
    for (;;) {
        const std::string data = c.read_some();
        if (data.empty() || !c.write(data))
            break;
    }
    SSL_shutdown(c.ssl());
}

scripted_upstream::scripted_upstream(const veltrak::test::test_certs& certs)
{
    veltrak::test::load_gost_engine();
    tls13_.reset(make_context(certs, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"));
    tls12_.reset(make_context(certs, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"));
    tcp_ = std::make_unique<veltrak::test::tcp_test_server>([this](int fd) { serve(fd); });
}

scripted_upstream::~scripted_upstream()
{
    tcp_->stop();
}

void scripted_upstream::push(script s, protocol p)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.emplace_back(std::move(s), p);
}

void scripted_upstream::serve(int fd)
{
    std::pair<script, protocol> next{echo_script, protocol::tls13};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!scripts_.empty()) {
            next = std::move(scripts_.front());
            scripts_.pop_front();
        }
    }
    upstream_connection connection(fd, next.second == protocol::tls13 ? tls13_.get() : tls12_.get());
    // The script decides how the connection ends; the test server closes the socket afterwards.
    next.first(connection);
}
