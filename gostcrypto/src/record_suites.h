// What the fused record kernels of the CTR_OMAC suites (sealing and opening)
// share: each suite's block size, TLS section and fused round loop, and the
// record's layout as the MAC sees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/omac.h"

namespace gostcrypto {
namespace detail {

struct kuznyechik_suite
{
    using omac = kuznyechik_omac;
    using ctr = kuznyechik_ctr;
    static constexpr size_t block = 16;
    static constexpr size_t section = kuznyechik_tls_section;
    static void fused(const kuznyechik_key& mac, uint8_t* state, const uint8_t* mac_in, const kuznyechik_key& enc,
                      const uint8_t* ctr_in, uint8_t* ctr_out, size_t n)
    {
        kuznyechik_chain_and_encrypt(mac, state, mac_in, enc, ctr_in, ctr_out, n);
    }
};

struct magma_suite
{
    using omac = magma_omac;
    using ctr = magma_ctr;
    static constexpr size_t block = 8;
    static constexpr size_t section = magma_tls_section;
    static void fused(const magma_key& mac, uint8_t* state, const uint8_t* mac_in, const magma_key& enc,
                      const uint8_t* ctr_in, uint8_t* ctr_out, size_t n)
    {
        magma_chain_and_encrypt(mac, state, mac_in, enc, ctr_in, ctr_out, n);
    }
};

constexpr size_t record_header_len = 13;
constexpr size_t record_prefix_len = 16;     // header and the first 3 fragment bytes: whole MAC blocks
constexpr size_t record_shortest_fused = 64; // below this the ordinary path is as fast
constexpr size_t record_chunk_blocks = 16;   // counter blocks prepared per fused call

} // namespace detail
} // namespace gostcrypto
