// Sealing and opening of application records, in the caller's buffers and without allocating.

#include "platform/sspi.h"

#include "security_context.h"
#include "tls_record_framing.h"

#include <openssl/err.h>

#include <cstring>

using namespace veltrak::platform;

namespace {

void set_buffer(PSecBufferDesc description, ULONG index, ULONG type, void* data, std::size_t size)
{
    if (index >= description->cBuffers)
        return;
    description->pBuffers[index].BufferType = type;
    description->pBuffers[index].pvBuffer = data;
    description->pBuffers[index].cbBuffer = static_cast<ULONG>(size);
}

} // namespace

SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, ULONG /*fQOP*/, PSecBufferDesc pMessage, ULONG /*MessageSeqNo*/)
{
    security_context* context = context_from_handle(phContext);
    if (!context)
        return SEC_E_INVALID_HANDLE;
    if (context->state != context_state::established && context->state != context_state::remote_closed)
        return SEC_E_CONTEXT_EXPIRED;
    SecBuffer* header = buffer_of_type(pMessage, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = buffer_of_type(pMessage, SECBUFFER_DATA);
    SecBuffer* trailer = buffer_of_type(pMessage, SECBUFFER_STREAM_TRAILER);
    if (!header || !data || !trailer || !header->pvBuffer || (!data->pvBuffer && data->cbBuffer))
        return SEC_E_INVALID_TOKEN;
    auto* start = static_cast<unsigned char*>(header->pvBuffer);
    auto* plain = static_cast<unsigned char*>(data->pvBuffer);
    // The record is written over header, data and trailer, so they must lie back to back.
    if (plain != start + header->cbBuffer || (trailer->pvBuffer && trailer->pvBuffer != plain + data->cbBuffer))
        return SEC_E_INVALID_PARAMETER;
    if (data->cbBuffer > context->sizes.cbMaximumMessage || data->cbBuffer == 0)
        return SEC_E_INVALID_PARAMETER;
    const std::size_t capacity = std::size_t(header->cbBuffer) + data->cbBuffer + trailer->cbBuffer;
    const std::size_t reply = context->pending.size();
    SSL* ssl = context->ssl.get();
    const bool reply_due = reply > 0 || SSL_get_key_update_type(ssl) != SSL_KEY_UPDATE_NONE;

    const bool key_update_due = SSL_get_key_update_type(ssl) != SSL_KEY_UPDATE_NONE;
    const std::size_t needed = record_header_size + data->cbBuffer + context->record_overhead + reply +
                               (key_update_due ? context->sizes.cbTrailer - context->record_overhead : 0);
    if (capacity < needed)
        return SEC_E_BUFFER_TOO_SMALL;

    // Normally the record goes straight into place: OpenSSL has copied the plaintext into its own
    // buffer before it writes the record. With a reply to go ahead of it the record is assembled in
    // scratch space so that the reply cannot overwrite plaintext still to be read.
    if (reply_due) {
        // Rare (an alert or a KeyUpdate), so the space is taken on first need.
        if (context->scratch.empty())
            context->scratch.resize(std::size_t(context->sizes.cbHeader) + context->sizes.cbMaximumMessage +
                                    context->sizes.cbTrailer);
        context->write_to(context->scratch.data(), context->scratch.size());
    } else
        context->write_to(start, capacity);
    const int written = SSL_write(ssl, plain, static_cast<int>(data->cbBuffer));
    unsigned char* produced = context->out;
    const std::size_t produced_length = context->out_length;
    context->write_to(nullptr, 0);
    if (written != static_cast<int>(data->cbBuffer)) {
        context->state = context_state::failed;
        return failure_status("TLS record cannot be sealed", false);
    }
    // A reply written during this call (a KeyUpdate) comes first in the scratch output already.
    const std::size_t total = context->pending.size() + produced_length;
    if (total > capacity) {
        context->state = context_state::failed;
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (reply_due) {
        std::memmove(start + context->pending.size(), produced, produced_length);
        std::memcpy(start, context->pending.data(), context->pending.size());
    }
    const std::size_t before_data = context->pending.size() + record_header_size;
    context->pending.clear();
    header->cbBuffer = static_cast<ULONG>(before_data);
    trailer->cbBuffer = static_cast<ULONG>(total - before_data - data->cbBuffer);
    trailer->pvBuffer = start + before_data + data->cbBuffer;
    return SEC_E_OK;
}

SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG /*MessageSeqNo*/, ULONG* pfQOP)
{
    if (pfQOP)
        *pfQOP = 0;
    security_context* context = context_from_handle(phContext);
    if (!context)
        return SEC_E_INVALID_HANDLE;
    if (context->state == context_state::remote_closed)
        return SEC_I_CONTEXT_EXPIRED;
    if (context->state != context_state::established)
        return SEC_E_CONTEXT_EXPIRED;
    SecBuffer* input = buffer_of_type(pMessage, SECBUFFER_DATA);
    if (!input || (!input->pvBuffer && input->cbBuffer))
        return SEC_E_INVALID_TOKEN;
    auto* record = static_cast<unsigned char*>(input->pvBuffer);
    const std::size_t length = input->cbBuffer;

    std::size_t record_size = 0;
    switch (frame_record(record, length, record_size)) {
    case framing::malformed:
        context->state = context_state::failed;
        failure_status("TLS record rejected: not a TLS record", false);
        return SEC_E_ILLEGAL_MESSAGE;
    case framing::incomplete:
        for (ULONG i = 0; i < pMessage->cBuffers; ++i)
            if (pMessage->pBuffers[i].BufferType == SECBUFFER_EMPTY) {
                set_buffer(pMessage, i, SECBUFFER_MISSING, nullptr, record_size - std::min(record_size, length));
                break;
            }
        return SEC_E_INCOMPLETE_MESSAGE;
    case framing::complete:
        break;
    }

    // Exactly one record is handed to OpenSSL; it reads it whole into its own buffer before it
    // writes the plaintext back over the record's body.
    SSL* ssl = context->ssl.get();
    const unsigned char content_type = record[0];
    unsigned char* body = record + record_header_size;
    const std::size_t body_size = record_size - record_header_size;
    context->feed(record, record_size);
    context->write_to(nullptr, 0);
    unsigned char sink[1];
    const int read = body_size > 0 ? SSL_read(ssl, body, static_cast<int>(body_size)) : SSL_read(ssl, sink, 1);
    const int error = read > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, read);
    const bool whole_record_taken = context->in_position == record_size;
    context->feed(nullptr, 0);

    SECURITY_STATUS status = SEC_E_OK;
    std::size_t plaintext = 0;
    switch (error) {
    case SSL_ERROR_NONE:
        plaintext = static_cast<std::size_t>(read);
        break;
    case SSL_ERROR_WANT_READ:
        // A record without application data: a post-handshake message, handled here. Before
        // TLS 1.3 the only one a client can get is a request to renegotiate, which is declined.
        if (content_type == 22 && SSL_version(ssl) < TLS1_3_VERSION)
            status = SEC_I_RENEGOTIATE;
        break;
    case SSL_ERROR_ZERO_RETURN:
        context->state = context_state::remote_closed;
        status = SEC_I_CONTEXT_EXPIRED;
        break;
    default:
        context->state = context_state::failed;
        return failure_status("TLS record rejected", false);
    }
    if (!whole_record_taken || SSL_pending(ssl) > 0) {
        context->state = context_state::failed;
        failure_status("TLS record rejected: record not taken whole", false);
        return SEC_E_INTERNAL_ERROR;
    }

    const std::size_t rest = length - record_size;
    if (pMessage->cBuffers >= 4) {
        set_buffer(pMessage, 0, SECBUFFER_STREAM_HEADER, record, record_header_size);
        set_buffer(pMessage, 1, SECBUFFER_DATA, body, plaintext);
        set_buffer(pMessage, 2, SECBUFFER_STREAM_TRAILER, body + plaintext, body_size - plaintext);
        if (rest > 0)
            set_buffer(pMessage, 3, SECBUFFER_EXTRA, record + record_size, rest);
        else
            set_buffer(pMessage, 3, SECBUFFER_EMPTY, nullptr, 0);
    } else {
        input->pvBuffer = body;
        input->cbBuffer = static_cast<ULONG>(plaintext);
        if (rest > 0 && pMessage->cBuffers >= 2) {
            SecBuffer* other = input == &pMessage->pBuffers[0] ? &pMessage->pBuffers[1] : &pMessage->pBuffers[0];
            other->BufferType = SECBUFFER_EXTRA;
            other->pvBuffer = record + record_size;
            other->cbBuffer = static_cast<ULONG>(rest);
        }
    }
    return status;
}
