// The counter step of GOST 28147-89 counter mode and the key meshing
// interval, shared by the CNT and IMIT code and the fused record sealing.
#pragma once

#include <cstdint>

namespace gostcrypto {
namespace detail {

constexpr unsigned gost28147_meshing_interval = 1024; // bytes under one key

// N3 += C2 modulo 2^32; N4 += C1 modulo 2^32 - 1.
inline void gost28147_counter_step(uint32_t& n3, uint32_t& n4)
{
    constexpr uint32_t c1 = 0x01010104, c2 = 0x01010101;
    n3 += c2;
    uint32_t s = n4 + c1;
    s += uint32_t(s < n4); // the carry folds back
    n4 = s;
}

} // namespace detail
} // namespace gostcrypto
