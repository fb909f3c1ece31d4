// Upstream record protection: sizing the work buffers, sealing one record per local chunk, opening
// the records of the upstream stream.
#include "bridge.h"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace
{
// TLS never carries more plaintext in one record.
constexpr std::size_t tls_max_plaintext = 16384;

// Gives the digits only; callers write the "0x". The cast to 32 bits keeps a negative status at
// eight digits, such as 80090318, whatever the width of SECURITY_STATUS.
std::string hex_status(SECURITY_STATUS status)
{
    std::ostringstream text;
    text << std::hex << static_cast<std::uint32_t>(status);
    return text.str();
}
} // namespace

// Needs an established hContext, since the record sizes are known only after the handshake. It
// drops any ciphertext or plaintext still held, so it belongs before the first record.
void bridge::setBuffers()
{
    SECURITY_STATUS status = QueryContextAttributesA(&hContext, SECPKG_ATTR_STREAM_SIZES, &streamSizes);
    if (status != SEC_E_OK)
        throw bridge::exception("Error 0x" + hex_status(status) + " reading SECPKG_ATTR_STREAM_SIZES");
    BOOST_LOG_TRIVIAL(debug) << "Header: " << streamSizes.cbHeader << " byte, Trailer: " << streamSizes.cbTrailer
                             << " byte, MaxMessage: " << streamSizes.cbMaximumMessage << " byte";

    const std::size_t overhead = std::size_t(streamSizes.cbHeader) + streamSizes.cbTrailer;
    // Sealing happens in place, so the local chunk's buffer also takes the header and trailer.
    downstream_buffer.reset(new char[relay_size + overhead]);
    // Keeps one local chunk within one record: a maximum of 16384 leaves reads at 9009, one of
    // 4096 would lower them to 4096. A reported zero leaves the size as it was.
    if (streamSizes.cbMaximumMessage > 0)
        local_read_size = std::min<std::size_t>(relay_size, streamSizes.cbMaximumMessage);

    // Room for the largest record the server may send, plus one more upstream read behind an
    // incomplete one.
    record_capacity = overhead + std::max<std::size_t>(streamSizes.cbMaximumMessage, tls_max_plaintext);
    // With a header of 5, a trailer of 36 and a maximum of 16384, record_capacity is 16425 and
    // this is 25434.
    decrypt_capacity = record_capacity + relay_size;
    decrypt_buffer.reset(new char[decrypt_capacity]);
    held_offset = held_length = plain_offset = plain_length = 0;
    held_incomplete = upstream_finished = false;
}

// Returns the length of the finished record, which starts at data. The caller provides header +
// length + trailer bytes there, with length no more than cbMaximumMessage. Records must be sent in
// the order they are sealed, because TLS numbers them implicitly.
std::size_t bridge::encrypt_message(char* data, std::size_t length)
{
    BOOST_LOG_TRIVIAL(trace) << "std::size_t bridge::encrypt_message(char*, std::size_t)" << name_suffix;
    // The chunk lies at data + header with the trailer's room behind it; the record replaces both.
    char* record = data;
    const std::size_t header = streamSizes.cbHeader;

    SecBuffer buffers[4];
    // The three parts touch, so the record can go out as one block: with a header of 5 and 100
    // bytes of data, the trailer starts at offset 105.
    buffers[0] = {streamSizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
    buffers[1] = {static_cast<decltype(buffers[1].cbBuffer)>(length), SECBUFFER_DATA, record + header};
    buffers[2] = {streamSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + header + length};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};

    SECURITY_STATUS status = EncryptMessage(&hContext, 0, &message, 0);
    if (status != SEC_E_OK)
        throw bridge::exception("Error 0x" + hex_status(status) + " returned by EncryptMessage");
    // EncryptMessage writes back the sizes it used, and the trailer may be shorter than cbTrailer,
    // so the length is summed from the buffers.
    const std::size_t sealed = std::size_t(buffers[0].cbBuffer) + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (sealed > header + length + streamSizes.cbTrailer)
        throw bridge::exception("Error record larger than its buffer");
    return sealed;
}

// True when decrypt_message(nullptr, 0) can make progress without another read. An incomplete
// record does not count, or a caller looping on this would spin.
bool bridge::decrypt_pending() const
{
    return plain_length > 0 || (held_length > 0 && !held_incomplete && !upstream_finished);
}

// Call only with plain_length at 0, because unread plaintext lies in this same buffer and would be
// overwritten. The total must fit decrypt_capacity, which it does when less than one record is
// held and length is at most relay_size.
void bridge::hold_ciphertext(const char* data, std::size_t length)
{
    char* base = decrypt_buffer.get();
    // Moving the remainder to the front frees the room behind it; the ranges may overlap, hence
    // memmove. With 3000 bytes held at offset 6000, a read of 9009 lands at 3000 and held_length
    // becomes 12009.
    if (held_length > 0 && held_offset > 0)
        std::memmove(base, base + held_offset, held_length);
    held_offset = 0;
    std::memcpy(base + held_length, data, length);
    held_length += length;
    held_incomplete = false;
}

// Fills upstream_buffer with at most relay_size bytes and returns their count. Zero means that
// more ciphertext is needed or that upstream_finished is set; failures to open a record are
// reported through that flag, not thrown.
std::size_t bridge::decrypt_message(char* source, std::size_t length)
{
    BOOST_LOG_TRIVIAL(trace) << "std::size_t bridge::decrypt_message(char*, std::size_t)" << name_suffix;
    if (length > 0)
        hold_ciphertext(source, length);

    char* base = decrypt_buffer.get();
    char* plaintext = upstream_buffer.get();
    std::size_t gathered = 0;
    // Each pass either copies opened plaintext or opens the next record. Two records of 6000 bytes
    // give 9009 in the first call and leave 2991 for the next.
    while (gathered < relay_size)
    {
        if (plain_length > 0)
        {
            // What does not fit the relay buffer stays for the next call.
            const std::size_t take = std::min(plain_length, relay_size - gathered);
            std::memcpy(plaintext + gathered, base + plain_offset, take);
            gathered += take;
            plain_offset += take;
            plain_length -= take;
            continue;
        }
        if (upstream_finished || held_length == 0 || held_incomplete)
            break;

        char* held = base + held_offset;
        SecBuffer buffers[4];
        // All held bytes are offered at once; DecryptMessage opens the first record in place and
        // reuses the three empty buffers to describe its parts and what follows it.
        buffers[0] = {static_cast<decltype(buffers[0].cbBuffer)>(held_length), SECBUFFER_DATA, held};
        buffers[1] = buffers[2] = buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = DecryptMessage(&hContext, &message, 0, nullptr);

        if (status == SEC_E_MESSAGE_ALTERED)
            BOOST_LOG_TRIVIAL(warning) << "SEC_E_MESSAGE_ALTERED" << name_suffix;
        if (status == SEC_I_CONTEXT_EXPIRED)
            BOOST_LOG_TRIVIAL(warning) << "SEC_I_CONTEXT_EXPIRED" << name_suffix;
        if (status == SEC_I_RENEGOTIATE)
            BOOST_LOG_TRIVIAL(warning) << "SEC_I_RENEGOTIATE" << name_suffix;

        SecBuffer* data = nullptr;
        SecBuffer* extra = nullptr;
        for (int i = 0; i < 4; ++i)
        {
            if (!data && buffers[i].BufferType == SECBUFFER_DATA)
            {
                data = &buffers[i];
                BOOST_LOG_TRIVIAL(debug) << "SECBUFFER_DATA = " << i << name_suffix;
            }
            if (!extra && buffers[i].BufferType == SECBUFFER_EXTRA)
            {
                extra = &buffers[i];
                BOOST_LOG_TRIVIAL(warning) << "SECBUFFER_EXTRA = " << i << name_suffix;
            }
            BOOST_LOG_TRIVIAL(trace) << "Buffers[" << i << "] = " << buffers[i].cbBuffer << name_suffix;
        }

        // Tested before the general failure below, because this status is negative too but only
        // asks for more bytes. The ciphertext stays held for the next read.
        if (status == SEC_E_INCOMPLETE_MESSAGE)
        {
            BOOST_LOG_TRIVIAL(warning) << "SEC_E_INCOMPLETE_MESSAGE: was readed " << held_length << name_suffix;
            held_incomplete = true;
            if (held_length >= record_capacity)
            {
                // Larger than any legal record: it can never be completed.
                BOOST_LOG_TRIVIAL(error) << "Error record of more than " << record_capacity << " bytes"
                                         << name_suffix;
                held_length = 0;
                upstream_finished = true;
            }
            break;
        }
        if (status < 0)
        {
            // A record that cannot be opened yields no plaintext, and the session cannot go on.
            BOOST_LOG_TRIVIAL(error) << "Error 0x" << hex_status(status) << " returned by DecryptMessage"
                                     << name_suffix;
            held_length = 0;
            upstream_finished = true;
            break;
        }

        if (data && data->cbBuffer > 0)
        {
            const char* start = static_cast<const char*>(data->pvBuffer);
            // The copy on the next pass trusts this range, so it must lie within the bytes just
            // offered.
            if (start < held || start + data->cbBuffer > held + held_length)
            {
                BOOST_LOG_TRIVIAL(error) << "Error plaintext outside its record" << name_suffix;
                held_length = 0;
                upstream_finished = true;
                break;
            }
            plain_offset = std::size_t(start - base);
            plain_length = data->cbBuffer;
        }
        // Continuing, not breaking, lets the copy branch deliver this plaintext first; what does
        // not fit still counts in decrypt_pending().
        if (status == SEC_I_CONTEXT_EXPIRED)
        {
            // The server has ended the session: its last plaintext is still delivered, then the bridge closes.
            held_length = 0;
            upstream_finished = true;
            continue;
        }
        // The extra bytes are the tail of what was offered, so their count alone locates the next
        // record: 9009 held with 2000 extra moves the offset by 7009.
        if (extra && extra->cbBuffer > 0 && extra->cbBuffer < held_length)
        {
            held_offset += held_length - extra->cbBuffer;
            held_length = extra->cbBuffer;
        }
        else
        {
            held_length = 0;
        }
    }
    return gathered;
}
