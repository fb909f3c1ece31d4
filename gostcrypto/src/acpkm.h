// Counter increment and ACPKM re-keying shared by CTR-ACPKM and the fused
// record sealing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace gostcrypto {
namespace detail {

// ACPKM constant D = 0x80 0x81 ... 0x9F.
struct acpkm_d
{
    uint8_t d[32];
    acpkm_d()
    {
        for (int i = 0; i < 32; ++i)
            d[i] = uint8_t(0x80 + i);
    }
};
extern const acpkm_d acpkm_constant;

template <size_t N>
inline void increment_be(uint8_t (&c)[N])
{
    for (size_t i = N; i-- > 0;)
        if (++c[i] != 0)
            break;
}

// key <- the first 32 bytes of E_key(D), as a key schedule.
template <class Key, size_t N>
void acpkm_rekey(Key& key)
{
    uint8_t fresh[32];
    for (size_t i = 0; i < 32; i += N)
        key.encrypt_block(acpkm_constant.d + i, fresh + i);
    key.set(fresh);
    wipe(fresh, sizeof fresh);
}

} // namespace detail
} // namespace gostcrypto
