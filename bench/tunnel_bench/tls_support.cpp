/*
 * Builds the TLS 1.2 contexts for both ends of the benchmark and turns OpenSSL failures into
 * exceptions. Both factories start in new_tls12_ctx, which loads the GOST engine before it creates
 * the context and sets the cipher list, because the GOST suites need the engine's algorithms. They
 * then add the certificates and the CA and set how the peer is verified.
 */
#include "tls_support.h"

#include <openssl/engine.h>
#include <openssl/err.h>

#include <stdexcept>

namespace bench {

ENGINE* load_gost_engine()
{
    static ENGINE* loaded = nullptr;
    if (loaded)
        return loaded;
    ENGINE* engine = ENGINE_by_id("gost");
    if (!engine || !ENGINE_init(engine) || !ENGINE_set_default(engine, ENGINE_METHOD_ALL))
        throw std::runtime_error("GOST engine not available: " + openssl_errors());
    // Set only after all three steps have succeeded, so a call after a failure tries again.
    loaded = engine;
    return loaded;
}

std::string openssl_errors()
{
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text.empty() ? "no OpenSSL error" : text;
}

namespace {

void check(int ok, const std::string& what)
{
    if (ok != 1)
        throw std::runtime_error(what + ": " + openssl_errors());
}

ssl_ctx_ptr new_tls12_ctx(const SSL_METHOD* method, const std::string& suite)
{
    load_gost_engine();
    ssl_ctx_ptr ctx(SSL_CTX_new(method));
    if (!ctx)
        throw std::runtime_error("SSL_CTX_new: " + openssl_errors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    check(SSL_CTX_set_cipher_list(ctx.get(), suite.c_str()), "cipher " + suite);
    return ctx;
}

void use_pair(SSL_CTX* ctx, const std::string& certs_dir, const std::string& name)
{
    check(SSL_CTX_use_certificate_file(ctx, (certs_dir + "/" + name + ".crt").c_str(), SSL_FILETYPE_PEM),
          name + ".crt");
    check(SSL_CTX_use_PrivateKey_file(ctx, (certs_dir + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM), name + ".key");
}

} // namespace

ssl_ctx_ptr make_server_ctx(const std::string& certs_dir, const std::string& suite, bool resumable)
{
    ssl_ctx_ptr ctx = new_tls12_ctx(TLS_server_method(), suite);
    use_pair(ctx.get(), certs_dir, "server-gost");
    // OpenSSL keeps one certificate per key type, so this pair joins the GOST one instead of
    // replacing it, and the suite decides which is sent.
    use_pair(ctx.get(), certs_dir, "server-ecdsa");
    const std::string ca = certs_dir + "/ca-gost.crt";
    check(SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr), "ca-gost.crt");
    SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(ca.c_str()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    static const unsigned char id_context[] = "veltrak-bench";
    // With client certificates demanded, OpenSSL resumes sessions only if a context id is set. The
    // - 1 drops the terminating NUL.
    SSL_CTX_set_session_id_context(ctx.get(), id_context, sizeof id_context - 1);
    if (resumable) {
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    } else {
        // Resumption has two routes and both must be closed: the cache serves session ids, while
        // tickets are kept by the client and need no cache.
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    }
    return ctx;
}

ssl_ctx_ptr make_client_ctx(const std::string& certs_dir, const std::string& suite)
{
    ssl_ctx_ptr ctx = new_tls12_ctx(TLS_client_method(), suite);
    use_pair(ctx.get(), certs_dir, "client-gost");
    check(SSL_CTX_load_verify_locations(ctx.get(), (certs_dir + "/ca-gost.crt").c_str(), nullptr), "ca-gost.crt");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

} // namespace bench
