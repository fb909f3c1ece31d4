// GOST 28147-89: block transformation and CryptoPro key meshing.
#include "gostcrypto/gost28147.h"

#include <cstring>

#include "bytes.h"
#include "feistel64.h"

namespace gostcrypto {

using detail::load32_le;
using detail::store32_le;

namespace {

// Key meshing constant C of the CryptoPro key meshing algorithm.
const uint8_t meshing_c[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B,
};

} // namespace

// Keeps only the address of the tables, so they must outlive the key; the key bytes are copied
// into eight little-endian words.
void gost28147_key::set(const uint8_t key[32], const gost28147_tables& tables)
{
    for (int i = 0; i < 8; ++i)
        k[i] = load32_le(key + 4 * i);
    tab = &tables;
}

void gost28147_key::encrypt_halves(uint32_t& n1, uint32_t& n2) const
{
    detail::feistel_encrypt(*tab, k, n1, n2);
}

void gost28147_key::imit_halves(uint32_t& n1, uint32_t& n2) const
{
    detail::feistel_imit(*tab, k, n1, n2);
}

void gost28147_key::encrypt_block(const uint8_t in[8], uint8_t out[8]) const
{
    uint32_t n1 = load32_le(in), n2 = load32_le(in + 4);
    detail::feistel_encrypt(*tab, k, n1, n2);
    // The network leaves out its final swap, so n2 goes out first. Both halves are loaded before
    // anything is written, so in and out may be the same buffer.
    store32_le(out, n2);
    store32_le(out + 4, n1);
}

void gost28147_key::decrypt_block(const uint8_t in[8], uint8_t out[8]) const
{
    uint32_t n1 = load32_le(in), n2 = load32_le(in + 4);
    detail::feistel_decrypt(*tab, k, n1, n2);
    store32_le(out, n2);
    store32_le(out + 4, n1);
}

// The new key is the 32-byte constant decrypted as four separate blocks under the old key; the IV
// is then encrypted in place under the new one. All four decryptions must finish before set()
// replaces the key words.
void gost28147_key_meshing(gost28147_key& key, uint8_t iv[8])
{
    uint8_t fresh[32];
    for (int i = 0; i < 4; ++i)
        key.decrypt_block(meshing_c + 8 * i, fresh + 8 * i);
    key.set(fresh, *key.tab);
    key.encrypt_block(iv, iv);
    detail::wipe(fresh, sizeof fresh);
}

} // namespace gostcrypto
