// The 8-bit S-box pi of GOST R 34.12-2015 (Kuznyechik), which Streebog
// (GOST R 34.11-2012) uses too.
#pragma once

#include <cstdint>

namespace gostcrypto {
namespace detail {

extern const uint8_t pi[256];

} // namespace detail
} // namespace gostcrypto
