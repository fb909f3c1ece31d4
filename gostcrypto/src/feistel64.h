// The 32-round Feistel network shared by GOST 28147-89 and Magma.
#pragma once

#include <cstdint>

#include "gostcrypto/gost28147.h"

namespace gostcrypto {
namespace detail {

inline uint32_t gost_f(const gost28147_tables& t, uint32_t x)
{
    // Paired so the XORs form a tree, not a chain (rounds are latency bound).
    return (t.t[0][x & 0xff] ^ t.t[1][x >> 8 & 0xff]) ^ (t.t[2][x >> 16 & 0xff] ^ t.t[3][x >> 24]);
}

// n1 is the half fed into the first round. After the call n1 holds the half
// changed by the last round and n2 the other one (no final swap).
inline void feistel_encrypt(const gost28147_tables& t, const uint32_t k[8], uint32_t& n1, uint32_t& n2)
{
    uint32_t a = n1, b = n2;
    for (int r = 0; r < 3; ++r) {
        b ^= gost_f(t, a + k[0]);
        a ^= gost_f(t, b + k[1]);
        b ^= gost_f(t, a + k[2]);
        a ^= gost_f(t, b + k[3]);
        b ^= gost_f(t, a + k[4]);
        a ^= gost_f(t, b + k[5]);
        b ^= gost_f(t, a + k[6]);
        a ^= gost_f(t, b + k[7]);
    }
    b ^= gost_f(t, a + k[7]);
    a ^= gost_f(t, b + k[6]);
    b ^= gost_f(t, a + k[5]);
    a ^= gost_f(t, b + k[4]);
    b ^= gost_f(t, a + k[3]);
    a ^= gost_f(t, b + k[2]);
    b ^= gost_f(t, a + k[1]);
    a ^= gost_f(t, b + k[0]);
    n1 = a;
    n2 = b;
}

inline void feistel_decrypt(const gost28147_tables& t, const uint32_t k[8], uint32_t& n1, uint32_t& n2)
{
    uint32_t a = n1, b = n2;
    b ^= gost_f(t, a + k[0]);
    a ^= gost_f(t, b + k[1]);
    b ^= gost_f(t, a + k[2]);
    a ^= gost_f(t, b + k[3]);
    b ^= gost_f(t, a + k[4]);
    a ^= gost_f(t, b + k[5]);
    b ^= gost_f(t, a + k[6]);
    a ^= gost_f(t, b + k[7]);
    for (int r = 0; r < 3; ++r) {
        b ^= gost_f(t, a + k[7]);
        a ^= gost_f(t, b + k[6]);
        b ^= gost_f(t, a + k[5]);
        a ^= gost_f(t, b + k[4]);
        b ^= gost_f(t, a + k[3]);
        a ^= gost_f(t, b + k[2]);
        b ^= gost_f(t, a + k[1]);
        a ^= gost_f(t, b + k[0]);
    }
    n1 = a;
    n2 = b;
}

// Four independent blocks at once: the rounds of one block form a chain of
// dependent table lookups, so interleaving blocks keeps the loads in flight.
// Plain scalars on purpose: arrays here get auto-vectorized into a slow mix
// of vector adds and per-lane extractions.
inline void feistel_encrypt4(const gost28147_tables& t, const uint32_t k[8], uint32_t* n1, uint32_t* n2)
{
    uint32_t a0 = n1[0], a1 = n1[1], a2 = n1[2], a3 = n1[3];
    uint32_t b0 = n2[0], b1 = n2[1], b2 = n2[2], b3 = n2[3];
#define GOSTCRYPTO_PAIR(ka, kb)                                                                                        \
    do {                                                                                                               \
        const uint32_t x = k[ka], y = k[kb];                                                                           \
        b0 ^= gost_f(t, a0 + x);                                                                                       \
        b1 ^= gost_f(t, a1 + x);                                                                                       \
        b2 ^= gost_f(t, a2 + x);                                                                                       \
        b3 ^= gost_f(t, a3 + x);                                                                                       \
        a0 ^= gost_f(t, b0 + y);                                                                                       \
        a1 ^= gost_f(t, b1 + y);                                                                                       \
        a2 ^= gost_f(t, b2 + y);                                                                                       \
        a3 ^= gost_f(t, b3 + y);                                                                                       \
    } while (0)
    for (int r = 0; r < 3; ++r) {
        GOSTCRYPTO_PAIR(0, 1);
        GOSTCRYPTO_PAIR(2, 3);
        GOSTCRYPTO_PAIR(4, 5);
        GOSTCRYPTO_PAIR(6, 7);
    }
    GOSTCRYPTO_PAIR(7, 6);
    GOSTCRYPTO_PAIR(5, 4);
    GOSTCRYPTO_PAIR(3, 2);
    GOSTCRYPTO_PAIR(1, 0);
#undef GOSTCRYPTO_PAIR
    n1[0] = a0;
    n1[1] = a1;
    n1[2] = a2;
    n1[3] = a3;
    n2[0] = b0;
    n2[1] = b1;
    n2[2] = b2;
    n2[3] = b3;
}

// Two blocks under two keys in one round loop: the MAC chain's block and a
// counter block of fused record sealing, so one hides the other's latency.
inline void feistel_encrypt2(const gost28147_tables& t, const uint32_t k[8], uint32_t& n1, uint32_t& n2,
                             const uint32_t l[8], uint32_t& m1, uint32_t& m2)
{
    uint32_t a = n1, b = n2, c = m1, d = m2;
#define GOSTCRYPTO_PAIR2(i, j)                                                                                         \
    do {                                                                                                               \
        b ^= gost_f(t, a + k[i]);                                                                                      \
        d ^= gost_f(t, c + l[i]);                                                                                      \
        a ^= gost_f(t, b + k[j]);                                                                                      \
        c ^= gost_f(t, d + l[j]);                                                                                      \
    } while (0)
    for (int r = 0; r < 3; ++r) {
        GOSTCRYPTO_PAIR2(0, 1);
        GOSTCRYPTO_PAIR2(2, 3);
        GOSTCRYPTO_PAIR2(4, 5);
        GOSTCRYPTO_PAIR2(6, 7);
    }
    GOSTCRYPTO_PAIR2(7, 6);
    GOSTCRYPTO_PAIR2(5, 4);
    GOSTCRYPTO_PAIR2(3, 2);
    GOSTCRYPTO_PAIR2(1, 0);
#undef GOSTCRYPTO_PAIR2
    n1 = a;
    n2 = b;
    m1 = c;
    m2 = d;
}

// Fused 28147 record sealing: two IMIT blocks of a MAC chain (16 rounds
// each; next1/next2 are XORed in between) beside two counter-mode blocks
// (32 rounds) under another key, in one round loop.
inline void feistel_imit2_encrypt2(const gost28147_tables& tm, const uint32_t m[8], uint32_t& n1, uint32_t& n2,
                                   uint32_t next1, uint32_t next2, const gost28147_tables& te, const uint32_t e[8],
                                   uint32_t* c1, uint32_t* c2)
{
    uint32_t a = n1, b = n2;
    uint32_t p0 = c1[0], q0 = c2[0], p1 = c1[1], q1 = c2[1];
#define GOSTCRYPTO_ROUNDS3(mi, mj, ei, ej)                                                                             \
    do {                                                                                                               \
        b ^= gost_f(tm, a + m[mi]);                                                                                    \
        q0 ^= gost_f(te, p0 + e[ei]);                                                                                  \
        q1 ^= gost_f(te, p1 + e[ei]);                                                                                  \
        a ^= gost_f(tm, b + m[mj]);                                                                                    \
        p0 ^= gost_f(te, q0 + e[ej]);                                                                                  \
        p1 ^= gost_f(te, q1 + e[ej]);                                                                                  \
    } while (0)
    for (int r = 0; r < 3; ++r) {
        if (r == 2) { // the first IMIT block is done: chain in the second
            a ^= next1;
            b ^= next2;
        }
        GOSTCRYPTO_ROUNDS3(0, 1, 0, 1);
        GOSTCRYPTO_ROUNDS3(2, 3, 2, 3);
        GOSTCRYPTO_ROUNDS3(4, 5, 4, 5);
        GOSTCRYPTO_ROUNDS3(6, 7, 6, 7);
    }
    GOSTCRYPTO_ROUNDS3(0, 1, 7, 6);
    GOSTCRYPTO_ROUNDS3(2, 3, 5, 4);
    GOSTCRYPTO_ROUNDS3(4, 5, 3, 2);
    GOSTCRYPTO_ROUNDS3(6, 7, 1, 0);
#undef GOSTCRYPTO_ROUNDS3
    n1 = a;
    n2 = b;
    c1[0] = p0;
    c2[0] = q0;
    c1[1] = p1;
    c2[1] = q1;
}

// The first 16 rounds only (IMIT).
inline void feistel_imit(const gost28147_tables& t, const uint32_t k[8], uint32_t& n1, uint32_t& n2)
{
    uint32_t a = n1, b = n2;
    for (int r = 0; r < 2; ++r) {
        b ^= gost_f(t, a + k[0]);
        a ^= gost_f(t, b + k[1]);
        b ^= gost_f(t, a + k[2]);
        a ^= gost_f(t, b + k[3]);
        b ^= gost_f(t, a + k[4]);
        a ^= gost_f(t, b + k[5]);
        b ^= gost_f(t, a + k[6]);
        a ^= gost_f(t, b + k[7]);
    }
    n1 = a;
    n2 = b;
}

} // namespace detail
} // namespace gostcrypto
