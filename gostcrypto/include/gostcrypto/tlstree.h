// TLSTREE key derivation of the TLS 1.2 GOST suites: a per-record key from a
// root key and the 64-bit record sequence number, through three KDF levels.
// Each level is cached and derived again only when the sequence number
// leaves its range, so consecutive records cost nothing here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gostcrypto {

enum class tlstree_suite {
    kuznyechik, // C1..C3 of the Kuznyechik suite
    magma,      // C1..C3 of the Magma suite
};

struct tlstree
{
    uint64_t c[3];
    uint8_t root[32];
    uint8_t level[3][32];
    uint64_t masked[3]; // seq & c[i] that level[i] belongs to
    bool valid;         // level[] holds a derivation

    void init(tlstree_suite suite, const uint8_t root_key[32]);
    // Key for record sequence number seq (32 bytes, valid until the next call).
    const uint8_t* key(uint64_t seq);
};

// Per-record IV of the CTR_OMAC suites: (base + seq) mod 2^(8 * iv_len),
// big-endian; iv_len is 8 for Kuznyechik, 4 for Magma.
void tls_record_iv(const uint8_t* base, size_t iv_len, uint64_t seq, uint8_t* out);

} // namespace gostcrypto
