// The 32-round Feistel network shared by GOST 28147-89 and Magma.
#pragma once

#include <cstdint>

#include "gostcrypto/gost28147.h"

namespace gostcrypto {
namespace detail {

inline uint32_t gost_f(const gost28147_tables& t, uint32_t x) {
    return t.t[0][x & 0xff] ^ t.t[1][x >> 8 & 0xff] ^ t.t[2][x >> 16 & 0xff] ^ t.t[3][x >> 24];
}

// n1 is the half fed into the first round. After the call n1 holds the half
// changed by the last round and n2 the other one (no final swap).
inline void feistel_encrypt(const gost28147_tables& t, const uint32_t k[8], uint32_t& n1,
                            uint32_t& n2) {
    uint32_t a = n1, b = n2;
    for (int r = 0; r < 3; ++r) {
        b ^= gost_f(t, a + k[0]); a ^= gost_f(t, b + k[1]);
        b ^= gost_f(t, a + k[2]); a ^= gost_f(t, b + k[3]);
        b ^= gost_f(t, a + k[4]); a ^= gost_f(t, b + k[5]);
        b ^= gost_f(t, a + k[6]); a ^= gost_f(t, b + k[7]);
    }
    b ^= gost_f(t, a + k[7]); a ^= gost_f(t, b + k[6]);
    b ^= gost_f(t, a + k[5]); a ^= gost_f(t, b + k[4]);
    b ^= gost_f(t, a + k[3]); a ^= gost_f(t, b + k[2]);
    b ^= gost_f(t, a + k[1]); a ^= gost_f(t, b + k[0]);
    n1 = a;
    n2 = b;
}

inline void feistel_decrypt(const gost28147_tables& t, const uint32_t k[8], uint32_t& n1,
                            uint32_t& n2) {
    uint32_t a = n1, b = n2;
    b ^= gost_f(t, a + k[0]); a ^= gost_f(t, b + k[1]);
    b ^= gost_f(t, a + k[2]); a ^= gost_f(t, b + k[3]);
    b ^= gost_f(t, a + k[4]); a ^= gost_f(t, b + k[5]);
    b ^= gost_f(t, a + k[6]); a ^= gost_f(t, b + k[7]);
    for (int r = 0; r < 3; ++r) {
        b ^= gost_f(t, a + k[7]); a ^= gost_f(t, b + k[6]);
        b ^= gost_f(t, a + k[5]); a ^= gost_f(t, b + k[4]);
        b ^= gost_f(t, a + k[3]); a ^= gost_f(t, b + k[2]);
        b ^= gost_f(t, a + k[1]); a ^= gost_f(t, b + k[0]);
    }
    n1 = a;
    n2 = b;
}

// W independent blocks at once: the rounds of one block form a chain of
// dependent table lookups, so interleaving blocks keeps the loads in flight.
template <int W>
inline void feistel_encrypt_lanes(const gost28147_tables& t, const uint32_t k[8], uint32_t* n1,
                                  uint32_t* n2) {
    static const uint8_t order[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                      0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
    uint32_t a[W], b[W];
    for (int w = 0; w < W; ++w) {
        a[w] = n1[w];
        b[w] = n2[w];
    }
    for (int r = 0; r < 32; r += 2) {
        const uint32_t k0 = k[order[r]], k1 = k[order[r + 1]];
        for (int w = 0; w < W; ++w) b[w] ^= gost_f(t, a[w] + k0);
        for (int w = 0; w < W; ++w) a[w] ^= gost_f(t, b[w] + k1);
    }
    for (int w = 0; w < W; ++w) {
        n1[w] = a[w];
        n2[w] = b[w];
    }
}

// The first 16 rounds only (IMIT).
inline void feistel_imit(const gost28147_tables& t, const uint32_t k[8], uint32_t& n1,
                         uint32_t& n2) {
    uint32_t a = n1, b = n2;
    for (int r = 0; r < 2; ++r) {
        b ^= gost_f(t, a + k[0]); a ^= gost_f(t, b + k[1]);
        b ^= gost_f(t, a + k[2]); a ^= gost_f(t, b + k[3]);
        b ^= gost_f(t, a + k[4]); a ^= gost_f(t, b + k[5]);
        b ^= gost_f(t, a + k[6]); a ^= gost_f(t, b + k[7]);
    }
    n1 = a;
    n2 = b;
}

}  // namespace detail
}  // namespace gostcrypto
