// Kuznyechik, the 128-bit block cipher of GOST R 34.12-2015.
//
// Encryption only (CTR, ACPKM and OMAC never decrypt). Table based: 16 tables
// of 256 x 128 bits (64 KiB, shared) indexed by secret data; not constant time.
// Key set-up uses the same tables (no GF(2^8) arithmetic per key). With SSE2
// each table row is one 128-bit load; otherwise two 64-bit ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gostcrypto {

struct kuznyechik_key
{
    uint64_t rk[10][2]; // round keys, each as two little-endian 64-bit halves

    void set(const uint8_t key[32]);
    void encrypt_block(const uint8_t in[16], uint8_t out[16]) const;
    // ECB over n consecutive blocks (in and out may be the same buffer);
    // several blocks are kept in flight at once.
    void encrypt_blocks(const uint8_t* in, uint8_t* out, size_t n) const;
    // CBC-MAC chaining: state <- E(state ^ block) over n consecutive blocks.
    void chain_blocks(uint8_t state[16], const uint8_t* in, size_t n) const;
};

// Fused record sealing: n steps of state <- E_mac(state ^ mac_in block) and,
// in the same round loop, ctr_out block <- E_ctr(ctr_in block). The serial
// MAC chain leaves the cipher's tables idle between dependent lookups; the
// independent counter block fills them.
void kuznyechik_chain_and_encrypt(const kuznyechik_key& mac, uint8_t state[16], const uint8_t* mac_in,
                                  const kuznyechik_key& ctr, const uint8_t* ctr_in, uint8_t* ctr_out, size_t n);

} // namespace gostcrypto
