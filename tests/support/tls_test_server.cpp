/*
 * Builds an OpenSSL server context from the options, then has a tcp_test_server call serve() for
 * each connection. serve() does the handshake, records its outcome, runs the behaviour and ends
 * the TLS session. Counters and flags are atomics, while the cipher, version and error texts share
 * one mutex, because the test reads them as connection threads write them. wait_for_handshakes()
 * polls the counters.
 */
#include "tls_test_server.h"

#include "test_certs.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <stdexcept>

namespace veltrak::test {

namespace {

// Empties the calling thread's error queue, oldest entry first. The queue is per thread, so call
// this on the thread where the OpenSSL call failed, and before anything clears the queue.
std::string openssl_errors()
{
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

// The caller owns the returned stack. A file that cannot be opened is skipped, which leaves its
// names out of the list.
STACK_OF(X509_NAME) * names_of(const std::vector<std::string>& files)
{
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& file : files) {
        FILE* f = std::fopen(file.c_str(), "r");
        if (!f)
            continue;
        while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            // The subject still belongs to cert, which is freed on the next line, so the stack
            // needs its own copy.
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
            X509_free(cert);
        }
        // Reading past the last certificate ends the loop with a PEM error; left in the queue, it
        // would turn up in a later error text.
        ERR_clear_error();
        std::fclose(f);
    }
    return names;
}

} // namespace

bool load_gost_engine()
{
    // The static initialiser runs once even with several threads calling, and a failure is
    // remembered as well: later calls do not try again.
    static const bool loaded = [] {
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) {
            ERR_clear_error();
            return false;
        }
        const bool ok = ENGINE_init(e) && ENGINE_set_default(e, ENGINE_METHOD_ALL);
        ENGINE_free(e); // the functional reference of ENGINE_init keeps it for the process
        ERR_clear_error();
        return ok;
    }();
    return loaded;
}

void echo_behaviour(SSL* ssl)
{
    char buffer[16384];
    for (;;) {
        // 16384 bytes is the largest plaintext of one TLS record, so a full record fits in one
        // read. Zero or less covers both a close by the peer and an error.
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0)
            return;
        if (SSL_write(ssl, buffer, n) != n)
            return;
    }
}

tls_test_server::tls_test_server(tls_server_options options) : server_options(std::move(options))
{
    // The result is ignored on purpose: without the engine a server with RSA files still works.
    load_gost_engine();
    server_context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = server_context.get();
    if (!ctx)
        throw std::runtime_error("SSL_CTX_new: " + openssl_errors());
    // The key is compared with the certificate already loaded, so a mismatched pair fails here and
    // not in the first handshake.
    if (SSL_CTX_use_certificate_chain_file(ctx, server_options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, server_options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        throw std::runtime_error("test server certificate " + server_options.cert_file + ": " + openssl_errors());
    if (!server_options.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, server_options.cipher_list.c_str()) != 1)
        throw std::runtime_error("cipher list " + server_options.cipher_list + ": " + openssl_errors());
    if (!server_options.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, server_options.ciphersuites.c_str()) != 1)
        throw std::runtime_error("ciphersuites " + server_options.ciphersuites + ": " + openssl_errors());
    if (server_options.min_version)
        SSL_CTX_set_min_proto_version(ctx, server_options.min_version);
    if (server_options.max_version)
        SSL_CTX_set_max_proto_version(ctx, server_options.max_version);
    if (!server_options.ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx, server_options.ca_file.c_str(), nullptr) != 1)
        throw std::runtime_error("CA file " + server_options.ca_file + ": " + openssl_errors());
    if (server_options.request_client_cert || server_options.require_client_cert) {
        // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one in; the extra
        // flag refuses that client. A certificate that is sent gets verified in both modes.
        int mode = SSL_VERIFY_PEER;
        if (server_options.require_client_cert)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, nullptr);
        std::vector<std::string> name_files = server_options.client_ca_name_files;
        if (name_files.empty() && !server_options.ca_file.empty())
            name_files.push_back(server_options.ca_file);
        // The context takes ownership of the list, so it is not freed here.
        SSL_CTX_set_client_CA_list(ctx, names_of(name_files));
    }
    // OpenSSL refuses to resume sessions on a server that verifies clients unless a session id
    // context is set. 12 is the length of the text.
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("veltrak-test"), 12);
    if (server_options.configure)
        server_options.configure(ctx);
    // Comes last because a client may connect as soon as the port listens, and serve() uses the
    // finished context and options.
    tcp_server = std::make_unique<tcp_test_server>([this](int fd) { serve(fd); });
}

tls_test_server::~tls_test_server()
{
    // Connection threads use the other members, so they have to end before those are destroyed.
    tcp_server->stop();
}

bool tls_test_server::wait_for_handshakes(int count, int seconds) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Counts are totals since construction, not since this call: a count of 3 is reached by two
    // completed handshakes and one failed.
    while (completed_handshakes + failed < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string tls_test_server::last_cipher() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return cipher;
}

std::string tls_test_server::last_version() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return version;
}

std::string tls_test_server::last_error() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

void tls_test_server::serve(int fd)
{
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(server_context.get()), &SSL_free);
    if (!ssl)
        return;
    // The SSL object does not take over the descriptor; freeing it leaves fd open for the caller
    // of serve().
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
        ++failed;
        std::lock_guard<std::mutex> lock(mutex);
        error = openssl_errors();
        return;
    }
    {
        // The inner block releases the lock before the behaviour runs, which may last as long as
        // the connection.
        std::lock_guard<std::mutex> lock(mutex);
        cipher = SSL_get_cipher_name(ssl.get());
        version = SSL_get_version(ssl.get());
    }
    reused = SSL_session_reused(ssl.get()) == 1;
    X509* peer = SSL_get1_peer_certificate(ssl.get());
    client_cert = peer != nullptr;
    X509_free(peer);
    // Raised after the fields above are stored, so a test that sees the new count also finds this
    // handshake's cipher, version and flags.
    ++completed_handshakes;

    if (server_options.behaviour)
        server_options.behaviour(ssl.get());
    else
        echo_behaviour(ssl.get());
    // A single call sends the close-notify without waiting for the client's answer.
    if (!(SSL_get_shutdown(ssl.get()) & SSL_SENT_SHUTDOWN))
        SSL_shutdown(ssl.get());
    ERR_clear_error();
}

tls_server_options gost_client_auth_server_options(const std::string& suite)
{
    const auto& certs = generated_test_certs();
    tls_server_options o;
    o.cert_file = certs.server_gost_chain;
    o.key_file = certs.server_gost_key;
    o.ca_file = certs.ca_gost;
    o.cipher_list = suite;
    // cipher_list has no effect on TLS 1.3, so without this cap a newer client could negotiate a
    // suite other than the requested one.
    o.max_version = TLS1_2_VERSION;
    o.request_client_cert = true;
    o.require_client_cert = true;
    return o;
}

} // namespace veltrak::test
