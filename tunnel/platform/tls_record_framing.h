#pragma once

// Framing of TLS records in the bytes a caller hands in.

#include <cstddef>

namespace veltrak::platform {

constexpr std::size_t record_header_size = 5;
// The longest ciphertext a record may carry (TLS 1.2: 2^14 + 2048).
constexpr std::size_t max_record_body = 16384 + 2048;

enum class framing { complete, incomplete, malformed };

// Looks at the record starting at data: its full size, or how many more bytes it needs.
framing frame_record(const unsigned char* data, std::size_t length, std::size_t& record_size);

// The length of the run of whole records at the start of data (0 when the first is incomplete);
// malformed is set when a header cannot start a TLS record.
std::size_t complete_records(const unsigned char* data, std::size_t length, bool& malformed);

} // namespace veltrak::platform
