// What a context tells about itself: stream sizes, the server's certificate and chain, the issuers
// the server accepts for client certificates, the negotiated protocol and suite.

#include "platform/sspi.h"

#include "cert_objects.h"
#include "security_context.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace veltrak::platform;

namespace {

DWORD protocol_of(SSL* ssl)
{
    switch (SSL_version(ssl)) {
    case TLS1_VERSION:
        return SP_PROT_TLS1_CLIENT;
    case TLS1_1_VERSION:
        return SP_PROT_TLS1_1_CLIENT;
    case TLS1_2_VERSION:
        return SP_PROT_TLS1_2_CLIENT;
    case TLS1_3_VERSION:
        return SP_PROT_TLS1_3_CLIENT;
    default:
        return 0;
    }
}

void copy_wide(WCHAR (&target)[SZ_ALG_MAX_SIZE], const char* text)
{
    // Stops one short of the array so that the terminator fits; a null text gives an empty string.
    // The cast through unsigned char keeps bytes above 127 from turning into negative values.
    std::size_t i = 0;
    for (; text && text[i] && i + 1 < SZ_ALG_MAX_SIZE; ++i)
        target[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    target[i] = 0;
}

SECURITY_STATUS remote_certificate(security_context* context, PCCERT_CONTEXT* out)
{
    // Builds a new store at each call and hands the caller one reference to the server's
    // certificate, to be released with CertFreeCertificateContext.
    SSL* ssl = context->ssl.get();
    x509_ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer)
        return SEC_E_NO_CREDENTIALS;
    // The server's chain becomes the certificate's store, as the chain builder's extra store.
    cert_store* store = new_memory_store("server chain");
    // `peer` and the store each release a reference of their own, so a second one is needed.
    X509_up_ref(peer.get());
    cert_object* end = store_add(store, x509_ptr(peer.get()));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            // The stack and its certificates belong to the connection; the store needs its own
            // reference to each. On a client the list includes the server's own certificate as
            // well as its issuers.
            X509* cert = sk_X509_value(chain, i);
            X509_up_ref(cert);
            store_add(store, x509_ptr(cert));
        }
    // A resumed session's server was found authentic before, for this name: its chain is known
    // valid (with the anchors of then; the chain builder compares them with the anchors of now).
    if (SSL_session_reused(ssl))
        if (const server_mark* mark = mark_of(SSL_get_session(ssl)); mark && mark->name == context->target)
            store->known_valid = mark->chain;
    *out = reference(end);
    // The caller's reference is taken before this function gives up the store, which until then is
    // what holds the certificate.
    store_release(store);
    return SEC_E_OK;
}

SECURITY_STATUS issuer_list(security_context* context, SecPkgContext_IssuerListInfoEx* out)
{
    // Cleared before the first return, so a server that named no issuers gives success with an
    // empty list.
    out->aIssuers = nullptr;
    out->cIssuers = 0;
    const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(context->ssl.get());
    const int count = sk_X509_NAME_num(names);
    if (count <= 0)
        return SEC_E_OK;
    // One block: the blobs, then the DER names they point to; released with FreeContextBuffer.
    std::size_t bytes = 0;
    // With a null target i2d_X509_NAME just measures. A failure is negative and counts as 0 bytes.
    for (int i = 0; i < count; ++i)
        bytes += static_cast<std::size_t>(std::max(0, i2d_X509_NAME(sk_X509_NAME_value(names, i), nullptr)));
    // Two names of 100 and 120 bytes with 16-byte blobs need 32 + 220 = 252 bytes, and the encoded
    // names start at offset 32.
    auto* block = static_cast<unsigned char*>(std::malloc(count * sizeof(CERT_NAME_BLOB) + bytes));
    if (!block)
        return SEC_E_INSUFFICIENT_MEMORY;
    auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(block);
    unsigned char* der = block + count * sizeof(CERT_NAME_BLOB);
    for (int i = 0; i < count; ++i) {
        // The address is saved before encoding, because i2d_X509_NAME moves `der` past what it
        // wrote. In the example above the second name then starts at offset 132.
        blobs[i].pbData = der;
        const int length = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        blobs[i].cbData = static_cast<DWORD>(std::max(0, length));
    }
    out->aIssuers = blobs;
    out->cIssuers = static_cast<DWORD>(count);
    return SEC_E_OK;
}

} // namespace

SECURITY_STATUS QueryContextAttributesA(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer)
{
    security_context* context = context_from_handle(phContext);
    if (!context)
        return SEC_E_INVALID_HANDLE;
    if (!pBuffer)
        return SEC_E_INVALID_PARAMETER;
    SSL* ssl = context->ssl.get();
    // A connection the server has closed still answers for what was negotiated on it.
    const bool established =
        context->state == context_state::established || context->state == context_state::remote_closed;

    switch (ulAttribute) {
    case SECPKG_ATTR_STREAM_SIZES:
        if (!established)
            return SEC_E_INVALID_HANDLE;
        *static_cast<SecPkgContext_StreamSizes*>(pBuffer) = context->sizes;
        return SEC_E_OK;
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
        // Neither this nor the issuer list requires an established context: a caller may need them
        // during the handshake to check the server or choose a client certificate. Before the
        // server's certificate has arrived the answer is SEC_E_NO_CREDENTIALS.
        return remote_certificate(context, static_cast<PCCERT_CONTEXT*>(pBuffer));
    case SECPKG_ATTR_ISSUER_LIST_EX:
        return issuer_list(context, static_cast<SecPkgContext_IssuerListInfoEx*>(pBuffer));
    case SECPKG_ATTR_CONNECTION_INFO: {
        if (!established)
            return SEC_E_INVALID_HANDLE;
        auto* info = static_cast<SecPkgContext_ConnectionInfo*>(pBuffer);
        // Fields not set below, such as those for hash and key exchange, read as 0.
        std::memset(info, 0, sizeof(*info));
        info->dwProtocol = protocol_of(ssl);
        int bits = 0;
        SSL_CIPHER_get_bits(SSL_get_current_cipher(ssl), &bits);
        info->dwCipherStrength = static_cast<DWORD>(bits);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_SESSION_INFO: {
        if (!established)
            return SEC_E_INVALID_HANDLE;
        auto* info = static_cast<SecPkgContext_SessionInfo*>(pBuffer);
        std::memset(info, 0, sizeof(*info));
        info->dwFlags = SSL_session_reused(ssl) ? SSL_SESSION_RECONNECT : 0;
        unsigned int length = 0;
        const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(ssl), &length);
        // Limited to the room in the caller's structure, and the copy uses the limited length.
        info->cbSessionID = std::min<unsigned int>(length, sizeof(info->rgbSessionID));
        std::memcpy(info->rgbSessionID, id, info->cbSessionID);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CIPHER_INFO: {
        if (!established)
            return SEC_E_INVALID_HANDLE;
        auto* info = static_cast<SecPkgContext_CipherInfo*>(pBuffer);
        std::memset(info, 0, sizeof(*info));
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
        info->dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
        info->dwProtocol = protocol_of(ssl);
        // The two-byte number of the suite in the TLS registry; TLS_AES_128_GCM_SHA256, for
        // instance, gives 0x1301.
        info->dwCipherSuite = SSL_CIPHER_get_protocol_id(cipher);
        info->dwBaseCipherSuite = info->dwCipherSuite;
        copy_wide(info->szCipherSuite, SSL_CIPHER_get_name(cipher));
        int bits = 0;
        SSL_CIPHER_get_bits(cipher, &bits);
        info->dwCipherLen = static_cast<DWORD>(bits);
        info->dwCipherBlockLen = context->sizes.cbBlockSize;
        return SEC_E_OK;
    }
    default:
        // The caller's buffer is left as it was.
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}
