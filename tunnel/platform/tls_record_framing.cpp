/*
 * Finds whole TLS records at the front of a buffer by their headers alone: complete_records steps
 * through it by the size frame_record reports, keeping no state between calls.
 */
#include "tls_record_framing.h"

namespace veltrak::platform {

framing frame_record(const unsigned char* data, std::size_t length, std::size_t& record_size)
{
    record_size = record_header_size;
    if (length >= 1 && (data[0] < 20 || data[0] > 24))
        return framing::malformed; // change_cipher_spec, alert, handshake, application_data, heartbeat
    if (length >= 2 && data[1] != 3)
        return framing::malformed;
    if (length < record_header_size)
        return framing::incomplete;
    // The length is big-endian: bytes 0x01 0x2C give 300, so the record spans 305 bytes.
    const std::size_t body = (static_cast<std::size_t>(data[3]) << 8) | data[4];
    if (body > max_record_body)
        return framing::malformed;
    record_size = record_header_size + body;
    return length >= record_size ? framing::complete : framing::incomplete;
}

std::size_t complete_records(const unsigned char* data, std::size_t length, bool& malformed)
{
    malformed = false;
    std::size_t offset = 0;
    while (offset < length) {
        std::size_t size = 0;
        const framing f = frame_record(data + offset, length - offset, size);
        if (f == framing::malformed) {
            // A bad header behind whole records just ends the run; it raises the flag once it
            // comes first in a later call.
            malformed = offset == 0;
            break;
        }
        if (f == framing::incomplete)
            break;
        offset += size;
    }
    return offset;
}

} // namespace veltrak::platform
