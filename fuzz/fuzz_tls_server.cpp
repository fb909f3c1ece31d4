/*
 * Runs one OpenSSL server connection over two memory BIOs. Client bytes go in through receive,
 * handshake consumes them, and whatever OpenSSL writes waits until take_output drains it. The
 * handshake has to complete before seal can produce application records.
 */
#include "fuzz_tls_server.h"

#include <openssl/err.h>

ssl_ctx_ptr make_server_context(const server_suite& suite, const identity& id)
{
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || !id.cert)
        return nullptr;
    // Equal minimum and maximum pin the version, so no other can be negotiated.
    SSL_CTX_set_min_proto_version(ctx.get(), suite.version);
    SSL_CTX_set_max_proto_version(ctx.get(), suite.version);
    // OpenSSL keeps TLS 1.3 suites in a separate list that the older cipher call does not change.
    const int cipher_ok = suite.version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx.get(), suite.cipher)
                                                          : SSL_CTX_set_cipher_list(ctx.get(), suite.cipher);
    if (cipher_ok != 1 || SSL_CTX_use_certificate(ctx.get(), id.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) != 1)
        return nullptr;
    SSL_CTX_set_num_tickets(ctx.get(), static_cast<size_t>(suite.session_tickets));
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // Every record leaves as soon as it is written, so that records can be cut apart.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

memory_tls_server::memory_tls_server(SSL_CTX* ctx)
    : ssl(SSL_new(ctx)), incoming(BIO_new(BIO_s_mem())), outgoing(BIO_new(BIO_s_mem()))
{
    SSL_set_bio(ssl.get(), incoming, outgoing);
    SSL_set_accept_state(ssl.get());
}

void memory_tls_server::receive(const std::string& bytes)
{
    if (!bytes.empty())
        BIO_write(incoming, bytes.data(), static_cast<int>(bytes.size()));
}

bool memory_tls_server::handshake()
{
    const int r = SSL_do_handshake(ssl.get());
    // The error queue belongs to the thread, so leftovers could mislead a later SSL_get_error on
    // another connection.
    ERR_clear_error();
    return r == 1;
}

std::string memory_tls_server::take_output()
{
    std::string bytes;
    char chunk[4096];
    int n;
    // 10000 waiting bytes arrive as 4096, 4096 and 1808; the emptied BIO then returns a
    // non-positive value, ending the loop.
    while ((n = BIO_read(outgoing, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
}

bool memory_tls_server::seal(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return true;
    // Partial writes stop after one record: 20000 bytes would return 16384 and give false, with
    // that record already in the output.
    const int r = SSL_write(ssl.get(), data, static_cast<int>(size));
    ERR_clear_error();
    return r == static_cast<int>(size);
}

void memory_tls_server::key_update()
{
    // This only schedules the message; the SSL_do_handshake below writes it.
    if (SSL_version(ssl.get()) == TLS1_3_VERSION)
        SSL_key_update(ssl.get(), SSL_KEY_UPDATE_NOT_REQUESTED);
    SSL_do_handshake(ssl.get());
    ERR_clear_error();
}

void memory_tls_server::request_renegotiation()
{
    if (SSL_version(ssl.get()) == TLS1_3_VERSION)
        SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED);
    else
        SSL_renegotiate(ssl.get());
    SSL_do_handshake(ssl.get());
    ERR_clear_error();
}

void memory_tls_server::close_notify()
{
    SSL_shutdown(ssl.get());
    ERR_clear_error();
}
