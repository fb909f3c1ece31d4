// Upstream record protection: sizing the work buffers, sealing one record per local chunk, opening
// the records of the upstream stream.
#include "bridge.h"
#include "logging.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {
// TLS never carries more plaintext in one record.
constexpr std::size_t tls_max_plaintext = 16384;

std::string hex_status(SECURITY_STATUS status)
{
    std::ostringstream text;
    text << std::hex << static_cast<std::uint32_t>(status);
    return text.str();
}
} // namespace

void bridge::setBuffers()
{
    SECURITY_STATUS result = QueryContextAttributesA(&hContext, SECPKG_ATTR_STREAM_SIZES, &streamSizes);
    if (result != SEC_E_OK)
        throw bridge::exception("Error 0x" + hex_status(result) + " reading SECPKG_ATTR_STREAM_SIZES");
    RELAY_LOG(debug) << "Header: " << streamSizes.cbHeader << " byte, Trailer: " << streamSizes.cbTrailer
                     << " byte, MaxMessage: " << streamSizes.cbMaximumMessage << " byte";

    const std::size_t overhead = std::size_t(streamSizes.cbHeader) + streamSizes.cbTrailer;
    // Sealing happens in place, so the local chunk's buffer also takes the header and trailer.
    outgoing_slot = relay_size + overhead;
    if (streamSizes.cbMaximumMessage > 0)
        downstream_read_size = std::min<std::size_t>(relay_size, streamSizes.cbMaximumMessage);

    // Room for the largest record the server may send, plus one more upstream read behind an
    // incomplete one.
    record_capacity = overhead + std::max<std::size_t>(streamSizes.cbMaximumMessage, tls_max_plaintext);
    decrypt_capacity = record_capacity + relay_size;
    held_offset = held_length = 0;
    held_incomplete = false;
    upstream_phase = upstream_state::relaying;
}

void bridge::take_incoming(std::size_t size)
{
    incoming = buffer_pool::take(size);
    held_offset = held_length = 0;
}

std::size_t bridge::encrypt_message(char* data, std::size_t length)
{
    RELAY_LOG(trace) << "std::size_t bridge::encrypt_message(char*, std::size_t)" << name_suffix;
    // The chunk lies at data + header with the trailer's room behind it; the record replaces both.
    char* record = data;
    const std::size_t header = streamSizes.cbHeader;

    SecBuffer buffers[4];
    buffers[0] = {streamSizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
    buffers[1] = {static_cast<decltype(buffers[1].cbBuffer)>(length), SECBUFFER_DATA, record + header};
    buffers[2] = {streamSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + header + length};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};

    SECURITY_STATUS result = EncryptMessage(&hContext, 0, &message, 0);
    if (result != SEC_E_OK)
        throw bridge::exception("Error 0x" + hex_status(result) + " returned by EncryptMessage");
    const std::size_t sealed = std::size_t(buffers[0].cbBuffer) + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (sealed > header + length + streamSizes.cbTrailer)
        throw bridge::exception("Error record larger than its buffer");
    return sealed;
}

void bridge::hold_ciphertext(const char* data, std::size_t length)
{
    // Only before the first read: the bytes that came with the last handshake flight.
    take_incoming(std::max(decrypt_capacity, length + relay_size));
    std::memcpy(incoming.data(), data, length);
    held_length = length;
    held_incomplete = false;
}

// Opens every complete record held, in place, and lists their plaintext in `plaintext`; returns
// its total length. What follows the last complete record stays held for the next read.
std::size_t bridge::open_records()
{
    RELAY_LOG(trace) << "std::size_t bridge::open_records()" << name_suffix;
    plaintext.clear();
    std::size_t opened = 0;
    char* base = incoming.data();
    while (upstream_phase == upstream_state::relaying && held_length > 0 && !held_incomplete) {
        char* held = base + held_offset;
        SecBuffer buffers[4];
        buffers[0] = {static_cast<decltype(buffers[0].cbBuffer)>(held_length), SECBUFFER_DATA, held};
        buffers[1] = buffers[2] = buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS result = DecryptMessage(&hContext, &message, 0, nullptr);

        if (result == SEC_E_MESSAGE_ALTERED)
            BOOST_LOG_TRIVIAL(warning) << "SEC_E_MESSAGE_ALTERED" << name_suffix;
        if (result == SEC_I_CONTEXT_EXPIRED)
            BOOST_LOG_TRIVIAL(debug) << "SEC_I_CONTEXT_EXPIRED" << name_suffix;
        if (result == SEC_I_RENEGOTIATE)
            BOOST_LOG_TRIVIAL(warning) << "SEC_I_RENEGOTIATE" << name_suffix;

        SecBuffer* data = nullptr;
        SecBuffer* extra = nullptr;
        for (int i = 0; i < 4; ++i) {
            if (!data && buffers[i].BufferType == SECBUFFER_DATA) {
                data = &buffers[i];
                RELAY_LOG(debug) << "SECBUFFER_DATA = " << i << name_suffix;
            }
            if (!extra && buffers[i].BufferType == SECBUFFER_EXTRA) {
                extra = &buffers[i];
                RELAY_LOG(debug) << "SECBUFFER_EXTRA = " << i << name_suffix;
            }
            RELAY_LOG(trace) << "Buffers[" << i << "] = " << buffers[i].cbBuffer << name_suffix;
        }

        if (result == SEC_E_INCOMPLETE_MESSAGE) {
            // A record split over reads is the ordinary case for records larger than one read.
            RELAY_LOG(debug) << "SEC_E_INCOMPLETE_MESSAGE: was readed " << held_length << name_suffix;
            held_incomplete = true;
            if (held_length >= record_capacity) {
                // Larger than any legal record: it can never be completed.
                BOOST_LOG_TRIVIAL(error) << "Error record of more than " << record_capacity << " bytes" << name_suffix;
                held_length = 0;
                upstream_phase = upstream_state::cut;
            }
            break;
        }
        if (result < 0) {
            // A record that cannot be opened yields no plaintext, and the session cannot go on.
            BOOST_LOG_TRIVIAL(error) << "Error 0x" << hex_status(result) << " returned by DecryptMessage"
                                     << name_suffix;
            held_length = 0;
            upstream_phase = upstream_state::cut;
            break;
        }

        if (data && data->cbBuffer > 0) {
            const char* start = static_cast<const char*>(data->pvBuffer);
            if (start < held || start + data->cbBuffer > held + held_length) {
                BOOST_LOG_TRIVIAL(error) << "Error plaintext outside its record" << name_suffix;
                held_length = 0;
                upstream_phase = upstream_state::cut;
                break;
            }
            plaintext.emplace_back(start, data->cbBuffer);
            opened += data->cbBuffer;
        }
        if (result == SEC_I_CONTEXT_EXPIRED) {
            // The server has ended the session: its last plaintext is still delivered, then the bridge closes.
            held_length = 0;
            upstream_phase = upstream_state::ended;
            break;
        }
        if (extra && extra->cbBuffer > 0 && extra->cbBuffer < held_length) {
            held_offset += held_length - extra->cbBuffer;
            held_length = extra->cbBuffer;
        } else {
            held_length = 0;
        }
    }
    return opened;
}
