/*
 * Connects a client and an OpenSSL server without sockets, by carrying handshake bytes between
 * memory BIOs on one thread. make_server comes first; then layer_handshake or plain_handshake lets
 * the two sides take turns until the client, or both ends, are done. Afterwards the same BIOs
 * carry the records.
 */
#include "memory_peer.h"

#include <cstring>

namespace platform_bench {

// Also fits a server that make_server gave up on halfway, as both calls accept null.
server_end::~server_end()
{
    SSL_free(ssl); // frees both BIOs
    SSL_CTX_free(ctx);
}

plain_client::~plain_client()
{
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

void pump(BIO* from, BIO* to)
{
    char buffer[32768];
    int n;
    while ((n = BIO_read(from, buffer, sizeof(buffer))) > 0)
        BIO_write(to, buffer, n);
}

bool make_server(server_end& server, const std::string& cert, const std::string& key, const std::string& suite)
{
    server.ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(server.ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server.ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_set_cipher_list(server.ctx, suite.c_str()) != 1)
        return false;
    // The cipher list governs TLS 1.2 and below; with TLS 1.3 the requested suite would not be the
    // one used.
    SSL_CTX_set_max_proto_version(server.ctx, TLS1_2_VERSION);
    server.ssl = SSL_new(server.ctx);
    server.in = BIO_new(BIO_s_mem());
    server.out = BIO_new(BIO_s_mem());
    SSL_set_bio(server.ssl, server.in, server.out);
    SSL_set_accept_state(server.ssl);
    return true;
}

bool layer_handshake(CredHandle& credentials, server_end& server, CtxtHandle& context)
{
    const ULONG flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    char target[] = "localhost";
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextA(&credentials, nullptr, target, flags, 0, SECURITY_NATIVE_DREP,
                                                        nullptr, 0, &context, &output, &attributes, nullptr);
    std::vector<unsigned char> held;
    for (int round = 0; round < 20; ++round) {
        // Sent before the status is looked at, because a call that ends the handshake or fails may
        // still have produced bytes for the server. The layer allocated the token, so it is
        // released here.
        if (token.pvBuffer) {
            BIO_write(server.in, token.pvBuffer, static_cast<int>(token.cbBuffer));
            FreeContextBuffer(token.pvBuffer);
            token = {0, SECBUFFER_TOKEN, nullptr};
        }
        if (status == SEC_E_OK)
            return true;
        if (status != SEC_I_CONTINUE_NEEDED)
            return false;
        SSL_do_handshake(server.ssl);
        char buffer[32768];
        int n;
        while ((n = BIO_read(server.out, buffer, sizeof(buffer))) > 0)
            held.insert(held.end(), buffer, buffer + n);
        SecBuffer in[2] = {{static_cast<ULONG>(held.size()), SECBUFFER_TOKEN, held.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc input{SECBUFFER_VERSION, 2, in};
        status = InitializeSecurityContextA(&credentials, &context, nullptr, flags, 0, SECURITY_NATIVE_DREP, &input, 0,
                                            nullptr, &output, &attributes, nullptr);
        // The extra count is the number of bytes at the end that were not consumed. With 100 held
        // and 30 extra, the first 70 go and the rest leads the next input.
        if (in[1].BufferType == SECBUFFER_EXTRA)
            held.erase(held.begin(), held.end() - in[1].cbBuffer);
        else
            held.clear();
    }
    return false;
}

bool plain_handshake(plain_client& client, server_end& server, const std::string& suite)
{
    client.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_cipher_list(client.ctx, suite.c_str());
    SSL_CTX_set_max_proto_version(client.ctx, TLS1_2_VERSION);
    client.ssl = SSL_new(client.ctx);
    client.in = BIO_new(BIO_s_mem());
    client.out = BIO_new(BIO_s_mem());
    SSL_set_bio(client.ssl, client.in, client.out);
    SSL_set_connect_state(client.ssl);
    // Early calls fail for want of input, which is expected. The limit of 20 rounds ends a
    // handshake that makes no progress.
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client.ssl);
        pump(client.out, server.in);
        const int s = SSL_do_handshake(server.ssl);
        pump(server.out, client.in);
        if (c == 1 && s == 1)
            return true;
    }
    return false;
}

} // namespace platform_bench
