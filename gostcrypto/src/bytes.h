// Byte-order helpers shared by the primitives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gostcrypto/wipe.h"

namespace gostcrypto {
namespace detail {

// Converts between byte arrays and 32- or 64-bit words with shifts, so results do not depend on
// the host's byte order and pointers need no alignment. The 64-bit forms are built from the 32-bit
// ones; wipe forwards to the public function so that code in detail can call it unqualified.
inline uint32_t load32_le(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load32_be(const uint8_t* p)
{
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline void store32_le(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void store32_be(uint8_t* p, uint32_t v)
{
    p[3] = uint8_t(v);
    p[2] = uint8_t(v >> 8);
    p[1] = uint8_t(v >> 16);
    p[0] = uint8_t(v >> 24);
}
inline uint64_t load64_le(const uint8_t* p)
{
    return uint64_t(load32_le(p)) | uint64_t(load32_le(p + 4)) << 32;
}
inline void store64_le(uint8_t* p, uint64_t v)
{
    store32_le(p, uint32_t(v));
    store32_le(p + 4, uint32_t(v >> 32));
}
// The high half goes first: 0x0102030405060708 is stored as bytes 01, 02, up to 08.
inline void store64_be(uint8_t* p, uint64_t v)
{
    store32_be(p, uint32_t(v >> 32));
    store32_be(p + 4, uint32_t(v));
}

// Clears key material (the public gostcrypto::wipe).
inline void wipe(void* p, size_t n)
{
    gostcrypto::wipe(p, n);
}

inline void xor_bytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = a[i] ^ b[i];
}

} // namespace detail
} // namespace gostcrypto
