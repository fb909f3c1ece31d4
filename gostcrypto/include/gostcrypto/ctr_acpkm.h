// CTR mode of GOST R 34.13-2015 with optional ACPKM re-keying (RFC 8645) for
// Kuznyechik and Magma.
//
// The counter block is IV || 0...0 (IV is half a block: 8 bytes for
// Kuznyechik, 4 for Magma), incremented as a big-endian integer. With a
// section size N > 0 the key is replaced by ACPKM after every N bytes;
// N = 0 is plain CTR. update() takes any length and carries the keystream
// across calls. Timing: that of the block cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gostcrypto/kuznyechik.h"
#include "gostcrypto/magma.h"

namespace gostcrypto {

// ACPKM section sizes of the TLS 1.2 suites.
constexpr size_t kuznyechik_tls_section = 4096;
constexpr size_t magma_tls_section = 1024;

struct kuznyechik_ctr
{
    kuznyechik_key key;
    uint8_t counter[16];
    uint8_t gamma[16];
    unsigned gamma_used; // 16 = none left
    size_t section;      // 0 = no ACPKM
    size_t section_used; // keystream bytes produced in the current section

    void init(const uint8_t key[32], const uint8_t iv[8], size_t section_size);
    void update(const uint8_t* in, uint8_t* out, size_t len);
};

struct magma_ctr
{
    magma_key key;
    uint8_t counter[8];
    uint8_t gamma[8];
    unsigned gamma_used; // 8 = none left
    size_t section;
    size_t section_used;

    void init(const uint8_t key[32], const uint8_t iv[4], size_t section_size);
    void update(const uint8_t* in, uint8_t* out, size_t len);
};

// ACPKM key transformation on its own: key <- first 32 bytes of E_key(D).
void kuznyechik_acpkm(uint8_t key[32]);
void magma_acpkm(uint8_t key[32]);

} // namespace gostcrypto
