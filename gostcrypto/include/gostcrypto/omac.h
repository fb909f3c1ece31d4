// MAC of GOST R 34.13-2015 (OMAC1/CMAC) for Kuznyechik and Magma, with the
// output truncated to the leading mac_len bytes. Contexts are plain data and
// may be copied to finish a running MAC. Timing: that of the block cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gostcrypto/kuznyechik.h"
#include "gostcrypto/magma.h"

namespace gostcrypto {

struct kuznyechik_omac
{
    kuznyechik_key key;
    uint8_t state[16];
    uint8_t buf[16];
    unsigned buf_len;

    void init(const uint8_t key[32]);
    void update(const uint8_t* data, size_t len);
    // mac_len 1..16 (TLS uses 16).
    void final(uint8_t* mac, size_t mac_len);
};

struct magma_omac
{
    magma_key key;
    uint8_t state[8];
    uint8_t buf[8];
    unsigned buf_len;

    void init(const uint8_t key[32]);
    void update(const uint8_t* data, size_t len);
    // mac_len 1..8 (TLS uses 8).
    void final(uint8_t* mac, size_t mac_len);
};

} // namespace gostcrypto
