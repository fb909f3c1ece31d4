// Streebog hash (GOST R 34.11-2012), 256 and 512-bit outputs, and HMAC and
// KDF_GOSTR3411_2012_256 on it (RFC 7836). Used for key derivation only.
//
// Timing: table lookups indexed by the (secret) key material; not constant time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gostcrypto {

struct streebog
{
    uint64_t h[8];
    uint64_t n[8];
    uint64_t sigma[8];
    uint8_t buf[64];
    unsigned buf_len;
    unsigned out_len; // 32 or 64

    void init(unsigned digest_bytes); // 32 or 64
    void update(const uint8_t* data, size_t len);
    void final(uint8_t* out); // out_len bytes
};

struct hmac_streebog256
{
    streebog inner;
    streebog outer;

    void init(const uint8_t* key, size_t key_len);
    void update(const uint8_t* data, size_t len);
    void final(uint8_t out[32]);
};

// KDF_GOSTR3411_2012_256(K, label, seed) =
//   HMAC256(K, 0x01 || label || 0x00 || seed || 0x01 || 0x00)
void kdf_gostr3411_2012_256(const uint8_t key[32], const uint8_t* label, size_t label_len, const uint8_t* seed,
                            size_t seed_len, uint8_t out[32]);

} // namespace gostcrypto
