// Magma, the 64-bit block cipher of GOST R 34.12-2015 (big-endian byte order).
//
// Timing: S-box tables indexed by secret data; not constant time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gostcrypto {

struct magma_key
{
    uint32_t k[8];

    void set(const uint8_t key[32]);
    void encrypt_block(const uint8_t in[8], uint8_t out[8]) const;
    void decrypt_block(const uint8_t in[8], uint8_t out[8]) const;
    // ECB over n consecutive blocks (in and out may be the same buffer);
    // several blocks are kept in flight at once.
    void encrypt_blocks(const uint8_t* in, uint8_t* out, size_t n) const;
    // state = E(state ^ block) over n blocks, the chain kept in registers (OMAC).
    void chain_blocks(uint8_t state[8], const uint8_t* in, size_t n) const;
};

// Fused record sealing: n steps of state <- E_mac(state ^ mac_in block) and,
// in the same round loop, ctr_out block <- E_ctr(ctr_in block).
void magma_chain_and_encrypt(const magma_key& mac, uint8_t state[8], const uint8_t* mac_in, const magma_key& ctr,
                             const uint8_t* ctr_in, uint8_t* ctr_out, size_t n);

} // namespace gostcrypto
