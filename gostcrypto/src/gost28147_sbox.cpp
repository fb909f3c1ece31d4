// S-box parameter sets of GOST 28147-89 and their lookup tables.
#include "gostcrypto/gost28147.h"

namespace gostcrypto {

namespace {

// id-tc26-gost-28147-param-Z; k[i] is pi_i of GOST R 34.12-2015 (Magma).
const gost28147_sbox tc26_z = {{
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
}};

gost28147_tables build(const gost28147_sbox& s)
{
    gost28147_tables t;
    gost28147_tables_build(t, s);
    return t;
}

} // namespace

const gost28147_sbox& gost28147_sbox_of(gost28147_param)
{
    return tc26_z;
}

// Each entry joins two S-box outputs, moves them to byte b and rotates the word left by 11, so
// XORing four lookups gives a round's substitution and rotation together. For b = 0, x = 0x10 the
// param-Z boxes give 12 and 8, v is 0x8C and the entry is 0x46000.
void gost28147_tables_build(gost28147_tables& out, const gost28147_sbox& s)
{
    for (unsigned b = 0; b < 4; ++b) {
        for (unsigned x = 0; x < 256; ++x) {
            uint32_t v = uint32_t(s.k[2 * b][x & 15]) | uint32_t(s.k[2 * b + 1][x >> 4]) << 4;
            v <<= 8 * b;
            out.t[b][x] = v << 11 | v >> 21;
        }
    }
}

const gost28147_tables& gost28147_tables_of(gost28147_param)
{
    // Built on the first call and shared afterwards; C++ makes this initialisation happen once
    // even with several threads.
    static const gost28147_tables z = build(tc26_z);
    return z;
}

} // namespace gostcrypto
