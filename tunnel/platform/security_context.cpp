/*
 * Ties an OpenSSL client connection to an SSPI handle and moves its bytes through a custom BIO
 * instead of a socket. feed() and write_to() set the input and the output target on the context,
 * and the SSL calls that follow reach them through the BIO callbacks; without a target, output
 * collects in `pending`. Once the handshake is done, compute_stream_sizes() works out the room a
 * record needs and fixes the capacity of `pending`. failure_status() turns the thread's OpenSSL
 * error queue into a status.
 */
#include "security_context.h"

#include <boost/log/trivial.hpp>
#include <openssl/err.h>

#include <cstring>
#include <mutex>

namespace veltrak::platform {

namespace {

constexpr std::uint32_t context_magic = 0x56435458; // "VCTX"
constexpr ULONG_PTR context_tag = 0x5643545854ULL;
// Room kept after the handshake for what OpenSSL writes outside sealing: alerts, KeyUpdate replies.
constexpr std::size_t pending_room = 4096;

int bio_write(BIO* bio, const char* data, int length)
{
    auto* context = static_cast<security_context*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    const auto size = static_cast<std::size_t>(length);
    // A write that does not fit fails whole and sets no retry flag, so OpenSSL sees an error and
    // not a would-block: with 90 of 100 bytes used, an 11-byte write returns -1 and copies
    // nothing.
    if (context->out) {
        if (context->out_length + size > context->out_capacity)
            return -1;
        std::memcpy(context->out + context->out_length, data, size);
        context->out_length += size;
        return length;
    }
    if (context->pending_fixed && context->pending.size() + size > context->pending.capacity())
        return -1;
    context->pending.insert(context->pending.end(), data, data + size);
    return length;
}

int bio_read(BIO* bio, char* data, int length)
{
    auto* context = static_cast<security_context*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t available = context->in_length - context->in_position;
    // Running out of input is not the end of the stream. The retry flag makes OpenSSL report that
    // it wants to read, so the handshake or record can go on after the next feed(); a bare -1
    // would count as a failure.
    if (available == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(available, static_cast<std::size_t>(std::max(length, 0)));
    std::memcpy(data, context->in + context->in_position, n);
    context->in_position += n;
    return static_cast<int>(n);
}

long bio_ctrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/)
{
    // libssl flushes after a handshake flight and fails the handshake if that does not succeed.
    // The bytes are already in their buffer, so there is nothing to do but answer 1.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio)
{
    // OpenSSL refuses to read from or write to a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* caller_buffer_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltrak caller buffers");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

int context_index()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// TLS 1.2 and earlier: the worst case a record adds behind its data (explicit IV, MAC or tag, padding).
ULONG tls12_overhead(const SSL_CIPHER* cipher)
{
    const int cipher_nid = SSL_CIPHER_get_cipher_nid(cipher);
    // AES-GCM carries 8 bytes of explicit nonce and a 16-byte tag in each record;
    // ChaCha20-Poly1305 derives its nonce from the sequence number and adds only the tag.
    if (SSL_CIPHER_is_aead(cipher))
        return cipher_nid == NID_chacha20_poly1305 ? 16 : 8 + 16;

    int mac = 0;
    const int digest_nid = SSL_CIPHER_get_digest_nid(cipher);
    if (const EVP_MD* md = EVP_get_digestbynid(digest_nid))
        mac = EVP_MD_get_size(md);
    // The digest lookup gave no size, so the MAC length comes from this table.
    if (mac <= 0) {
        switch (digest_nid) {
        case NID_id_Gost28147_89_MAC:
        case NID_gost_mac_12:
            mac = 4;
            break;
        case NID_magma_mac:
            mac = 8;
            break;
        case NID_kuznyechik_mac:
            mac = 16;
            break;
        default:
            mac = 64; // unknown: the largest MAC in use
        }
    }
    int iv_and_padding = 0;
    if (const EVP_CIPHER* evp = EVP_get_cipherbynid(cipher_nid)) {
        // One block for the explicit IV and at most one for padding: AES-CBC with SHA-1 comes to
        // 20 + 2 * 16 = 52 bytes.
        if (EVP_CIPHER_get_mode(evp) == EVP_CIPH_CBC_MODE)
            iv_and_padding = 2 * EVP_CIPHER_get_block_size(evp);
    } else {
        switch (cipher_nid) {
        case NID_id_Gost28147_89:
        case NID_gost89_cnt:
        case NID_gost89_cnt_12:
        case NID_magma_ctr_acpkm:
        case NID_magma_ctr_acpkm_omac:
        case NID_kuznyechik_ctr_acpkm:
        case NID_kuznyechik_ctr_acpkm_omac:
            break; // counter modes: no IV in the record, no padding
        default:
            iv_and_padding = 32; // unknown: room for a 16-byte block IV and padding
        }
    }
    ERR_clear_error();
    return static_cast<ULONG>(mac + iv_and_padding);
}

} // namespace

// The bytes are borrowed, not copied, so they must stay in place while OpenSSL may read them.
// Whatever was unread from the previous input is dropped; afterwards in_position tells how much
// was consumed.
void security_context::feed(const unsigned char* data, std::size_t length)
{
    in = data;
    in_length = length;
    in_position = 0;
}

// The target stays set until the next call, so anything OpenSSL writes in the meantime lands there
// too. Afterwards out_length tells how much was written.
void security_context::write_to(unsigned char* destination, std::size_t capacity)
{
    out = destination;
    out_capacity = capacity;
    out_length = 0;
}

security_context* new_context(const credentials_ptr& creds, const std::string& target)
{
    ssl_ptr ssl(SSL_new(creds->ctx()));
    if (!ssl)
        return nullptr;
    BIO* bio = BIO_new(caller_buffer_method());
    if (!bio)
        return nullptr;
    auto* context = new security_context;
    context->magic = context_magic;
    context->creds = creds;
    context->target = target;
    // The BIO callbacks find the context through the BIO's data, context_of() through the SSL's
    // ex-data. Both hold the plain address, so the context must not move while its SSL lives.
    BIO_set_data(bio, context);
    // One BIO serves both directions; the SSL takes over its single reference and frees it.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_ex_data(ssl.get(), context_index(), context);
    SSL_set_connect_state(ssl.get());
    // An idle connection then holds no record buffers; OpenSSL takes them again per record.
    SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    context->ssl = std::move(ssl);
    return context;
}

void delete_context(security_context* context)
{
    // A healthy connection let go without a close-notify keeps its session resumable; OpenSSL
    // would otherwise drop it as if the connection had failed.
    if (context->state == context_state::established || context->state == context_state::remote_closed) {
        // Quiet mode writes no close-notify: SSL_shutdown() only marks both directions as closed,
        // so the output buffers are not touched.
        SSL_set_quiet_shutdown(context->ssl.get(), 1);
        SSL_shutdown(context->ssl.get());
        ERR_clear_error();
    }
    context->magic = 0;
    delete context;
}

security_context* context_from_handle(const CtxtHandle* handle)
{
    // The tag is compared before dwLower is dereferenced, so a handle reset by
    // SecInvalidateHandle(), with both halves all ones, gives null without a memory access.
    if (!handle || handle->dwUpper != context_tag || !handle->dwLower)
        return nullptr;
    auto* context = reinterpret_cast<security_context*>(handle->dwLower);
    return context->magic == context_magic ? context : nullptr;
}

void set_handle(CtxtHandle* handle, security_context* context)
{
    handle->dwLower = reinterpret_cast<ULONG_PTR>(context);
    handle->dwUpper = context_tag;
}

security_context* context_of(SSL* ssl)
{
    return static_cast<security_context*>(SSL_get_ex_data(ssl, context_index()));
}

void compute_stream_sizes(security_context* context)
{
    SSL* ssl = context->ssl.get();
    // Version and cipher are known only after negotiation; called earlier, this would give sizes
    // that do not fit the connection.
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    ULONG overhead = 0;
    if (SSL_version(ssl) >= TLS1_3_VERSION)
        overhead = 16 + 1; // AEAD tag and the inner content type; no padding is added
    else if (cipher)
        overhead = tls12_overhead(cipher);
    context->record_overhead = overhead;
    context->sizes.cbHeader = 5;
    // One record of the caller's data plus room for one short reply (an alert or a KeyUpdate,
    // at most 6 bytes of content) that OpenSSL may have to send ahead of it.
    context->sizes.cbTrailer = overhead + 5 + 6 + overhead;
    context->sizes.cbMaximumMessage = 16384;
    context->sizes.cBuffers = 4;
    context->sizes.cbBlockSize = 1;
    // For AEAD suites, TLS 1.3 and ciphers the lookup does not know, the block size stays 1.
    if (cipher && SSL_version(ssl) < TLS1_3_VERSION && !SSL_CIPHER_is_aead(cipher))
        if (const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher)))
            context->sizes.cbBlockSize = static_cast<ULONG>(EVP_CIPHER_get_block_size(evp));
    ERR_clear_error();

    // From here on nothing grows per record.
    context->pending.reserve(std::max(context->pending.size(), pending_room));
    // From now on bio_write() refuses what would make the vector reallocate. Bytes still waiting
    // share the room: with a capacity of 4096 and 1000 bytes left over, 3096 remain until they are
    // taken out.
    context->pending_fixed = true;
}

SECURITY_STATUS failure_status(const char* what, bool during_handshake)
{
    // The newest error decides the status and has to be peeked before the loop below empties the
    // queue, which goes oldest first into the log line.
    const unsigned long error = ERR_peek_last_error();
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    BOOST_LOG_TRIVIAL(error) << what << ": " << (text.empty() ? "connection closed" : text);
    // An empty queue gives 0 here and takes this path too, as do errors raised by other libraries,
    // such as an engine.
    if (ERR_GET_LIB(error) != ERR_LIB_SSL)
        return during_handshake ? SEC_E_ILLEGAL_MESSAGE : SEC_E_DECRYPT_FAILURE;
    const int reason = ERR_GET_REASON(error);
    // OpenSSL reports a received alert as 1000 plus its number: handshake_failure, alert 40,
    // arrives as reason 1040.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
        // An alert received from the server.
        switch (reason - SSL_AD_REASON_OFFSET) {
        case SSL_AD_HANDSHAKE_FAILURE:
        case SSL_AD_INSUFFICIENT_SECURITY:
            return SEC_E_ALGORITHM_MISMATCH;
        case SSL_AD_PROTOCOL_VERSION:
            return SEC_E_UNSUPPORTED_FUNCTION;
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_CERTIFICATE_REQUIRED:
            // The server turned down the client's certificate or insisted on one it did not get.
            return SEC_E_CERT_UNKNOWN;
        case SSL_AD_BAD_RECORD_MAC:
            return SEC_E_MESSAGE_ALTERED;
        default:
            return SEC_E_ILLEGAL_MESSAGE;
        }
    }
    switch (reason) {
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_DECRYPTION_FAILED:
        return SEC_E_MESSAGE_ALTERED;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_CIPHER_RETURNED:
        // Here the mismatch was found on this side, without an alert from the server.
        return SEC_E_ALGORITHM_MISMATCH;
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        // Covers every reason libssl's own check of the server certificate can fail for, an
        // expired certificate as well as an unknown root.
        return SEC_E_UNTRUSTED_ROOT;
    default:
        return during_handshake ? SEC_E_ILLEGAL_MESSAGE : SEC_E_DECRYPT_FAILURE;
    }
}

SecBuffer* buffer_of_type(PSecBufferDesc description, ULONG type)
{
    if (!description || !description->pBuffers)
        return nullptr;
    // The first match wins. In { DATA, EMPTY, EMPTY, EMPTY } a search for SECBUFFER_EMPTY gives
    // index 1; once that buffer's type is changed, the same search gives index 2.
    for (ULONG i = 0; i < description->cBuffers; ++i)
        if (description->pBuffers[i].BufferType == type)
            return &description->pBuffers[i];
    return nullptr;
}

} // namespace veltrak::platform
