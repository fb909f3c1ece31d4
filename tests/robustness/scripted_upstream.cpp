/*
 * Runs a TLS server whose behaviour is set per connection by queued functions, so a test can cut,
 * delay or alter the stream at a chosen point. The TCP server passes an accepted descriptor to
 * serve, which takes the front script, or the echo when none is queued, and runs it on a
 * connection object wrapping that descriptor. A script can mix raw socket bytes, ordinary TLS
 * calls and records sealed into memory for sending later. The mutex guards the queue, which push
 * and serve both change.
 */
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

SSL_CTX* make_context(const veltrak::test::test_certs& certs)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.server_gost_chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.server_gost_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted upstream: cannot load the GOST server certificate");
    // The cipher list governs TLS 1.2 and older only. Without the upper bound a TLS 1.3 handshake
    // could choose a suite outside it.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "GOST2012-GOST8912-GOST8912");
    return ctx;
}

} // namespace

upstream_connection::upstream_connection(int fd, SSL_CTX* ctx) : socket_fd(fd), tls_connection(SSL_new(ctx))
{
    // With these timeouts a blocked read or write fails after 20 seconds, and the read methods
    // report that as an empty string.
    timeval limit{20, 0};
    ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_set_fd(tls_connection, socket_fd);
}

upstream_connection::~upstream_connection()
{
    // SSL_set_fd does not hand over the descriptor, so the socket stays open here. The error queue
    // belongs to the thread; entries left in it could be taken for errors of the next connection
    // served there.
    SSL_free(tls_connection);
    ERR_clear_error();
}

std::string upstream_connection::read_raw()
{
    char buffer[4096];
    // Bytes taken here are gone from the socket, so a handshake started afterwards would miss its
    // ClientHello.
    const ssize_t n = ::recv(socket_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void upstream_connection::send_raw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

bool upstream_connection::handshake()
{
    return SSL_accept(tls_connection) == 1;
}

std::string upstream_connection::sealed(const std::function<void(SSL*)>& produce)
{
    // The library writes into memory instead of the socket; its record numbers and cipher state
    // move on as if the bytes had been sent.
    BIO* socket_bio = SSL_get_wbio(tls_connection);
    // Replacing the write BIO releases the connection's reference to it. This extra one keeps the
    // socket BIO alive until it is put back below.
    BIO_up_ref(socket_bio);
    SSL_set0_wbio(tls_connection, BIO_new(BIO_s_mem()));
    produce(tls_connection);
    char* data = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(tls_connection), &data);
    // Copied before the socket BIO returns, because that frees the memory BIO that data points
    // into.
    std::string bytes(data, static_cast<std::size_t>(size > 0 ? size : 0));
    SSL_set0_wbio(tls_connection, socket_bio);
    ERR_clear_error();
    return bytes;
}

std::string upstream_connection::seal(const std::string& plaintext)
{
    // Sealing uses up record numbers, so the client accepts the bytes only in the order they were
    // sealed, with none left out. Long plaintext becomes several records in one string: by default
    // 20000 bytes give 16384 and 3616.
    return sealed([&](SSL* ssl) { SSL_write(ssl, plaintext.data(), static_cast<int>(plaintext.size())); });
}

std::string upstream_connection::close_notify()
{
    // The library now regards its sending side as shut down, so a later write or seal produces no
    // data.
    return sealed([](SSL* ssl) { SSL_shutdown(ssl); });
}

std::string upstream_connection::read_some()
{
    char buffer[16384];
    const int n = SSL_read(tls_connection, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool upstream_connection::read_until(const std::string& text)
{
    // Searches all the text so far, since the wanted part may be split between two reads. Whatever
    // arrived behind it in the same read is dropped.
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
    return SSL_write(tls_connection, plaintext.data(), static_cast<int>(plaintext.size())) ==
           static_cast<int>(plaintext.size());
}

void upstream_connection::stay_silent(std::chrono::milliseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{socket_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        // Incoming bytes are discarded below the TLS layer, so TLS reads cannot continue after
        // this if the client sent anything.
        if (::recv(socket_fd, buffer, sizeof buffer, 0) <= 0)
            return; // closed (or stopped by the test server)
    }
}

void upstream_connection::reset()
{
    // Disconnecting a connected TCP socket aborts it: the peer gets a reset, not a close.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(socket_fd, &unspecified, sizeof unspecified);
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
    // A single call sends the close-notify without waiting for the client's own.
    SSL_shutdown(c.ssl());
}

scripted_upstream::scripted_upstream(const veltrak::test::test_certs& certs)
{
    // The engine comes first because the context loads a GOST certificate and key. The TCP server
    // comes last because serve needs the context as soon as a connection arrives.
    veltrak::test::load_gost_engine();
    server_context.reset(make_context(certs));
    tcp_server = std::make_unique<veltrak::test::tcp_test_server>([this](int fd) { serve(fd); });
}

scripted_upstream::~scripted_upstream()
{
    tcp_server->stop();
}

void scripted_upstream::push(script s)
{
    std::lock_guard<std::mutex> lock(mutex);
    scripts.push_back(std::move(s));
}

void scripted_upstream::serve(int fd)
{
    script next = echo_script;
    {
        // The lock covers only the hand-over, so a long script does not hold up push or another
        // connection.
        std::lock_guard<std::mutex> lock(mutex);
        if (!scripts.empty()) {
            next = std::move(scripts.front());
            scripts.pop_front();
        }
    }
    upstream_connection connection(fd, server_context.get());
    // The script decides how the connection ends; the test server closes the socket afterwards.
    next(connection);
}
