// Fused opening of CTR_OMAC records.
//
// Keystream block k decrypts bytes [B*k, B*k + B) of fragment || MAC. The MAC
// input is header (13 bytes) || plaintext fragment: its first 16 bytes (the
// header and 3 fragment bytes) are chained first, then MAC block s is
// fragment[3 + B*s, 3 + B*s + B), which needs keystream blocks s and s + 1.
// So the counter mode runs ahead: the first `lead` blocks are decrypted the
// ordinary way, then each fused call chains MAC blocks s.. over plaintext
// already written while it makes keystream blocks k = s + lead.., which are
// XORed in after the call. The gap k - s stays `lead`, so a call of n <= lead - 1
// steps never reads a byte it has not decrypted. The keystream's tail and the
// MAC's last blocks (the gap, and the block OMAC holds back) are finished by
// the ordinary CTR and OMAC code.
#include <algorithm>
#include <cstring>

#include "acpkm.h"
#include "bytes.h"
#include "gostcrypto/record_seal.h"
#include "record_suites.h"

namespace gostcrypto {

namespace {

using detail::kuznyechik_suite;
using detail::magma_suite;

constexpr size_t header_len = detail::record_header_len;
constexpr size_t prefix_len = detail::record_prefix_len;
constexpr size_t shortest_fused = detail::record_shortest_fused;
constexpr size_t chunk_blocks = detail::record_chunk_blocks;
constexpr size_t lead_blocks = chunk_blocks + 1; // keystream blocks ahead of the MAC chain

template <class Suite>
void open_plain(typename Suite::omac& m, typename Suite::ctr& c, const uint8_t* header, const uint8_t* in, uint8_t* out,
                size_t len)
{
    c.update(in, out, len + Suite::block);
    m.update(header, header_len);
    m.update(out, len);
}

template <class Suite>
void open(typename Suite::omac& m, typename Suite::ctr& c, const uint8_t* header, const uint8_t* in, uint8_t* out,
          size_t len)
{
    constexpr size_t B = Suite::block;
    if (len < shortest_fused || m.buf_len != 0 || c.gamma_used != B || c.section % B != 0) {
        open_plain<Suite>(m, c, header, in, out, len);
        return;
    }
    const size_t total = len + B;
    const size_t blocks = total / B;                                // whole keystream blocks
    const size_t steps = (len - (prefix_len - header_len) - 1) / B; // OMAC holds its last block back
    size_t k = std::min(lead_blocks, blocks);                       // keystream blocks applied
    size_t s = 0;                                                   // MAC blocks chained after the prefix
    c.update(in, out, B * k);

    uint8_t prefix[prefix_len];
    std::memcpy(prefix, header, header_len);
    std::memcpy(prefix + header_len, out, prefix_len - header_len);
    m.key.chain_blocks(m.state, prefix, prefix_len / B);

    const uint8_t* mac_data = out + (prefix_len - header_len);
    uint8_t counters[B * chunk_blocks], stream[B * chunk_blocks];
    while (s < steps && k < blocks) {
        size_t n = std::min({chunk_blocks, steps - s, blocks - k, k - s - 1});
        if (c.section != 0) {
            if (c.section_used == c.section) {
                detail::acpkm_rekey<decltype(c.key), B>(c.key);
                c.section_used = 0;
            }
            n = std::min(n, (c.section - c.section_used) / B);
        }
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(counters + B * i, c.counter, B);
            detail::increment_be(c.counter);
        }
        Suite::fused(m.key, m.state, mac_data + B * s, c.key, counters, stream, n);
        detail::xor_bytes(out + B * k, in + B * k, stream, B * n);
        c.section_used += B * n;
        s += n;
        k += n;
    }
    c.update(in + B * k, out + B * k, total - B * k);
    m.update(mac_data + B * s, len - (prefix_len - header_len) - B * s);
    wipe(stream, sizeof stream);
}

} // namespace

void kuznyechik_open_record(kuznyechik_omac& mac, kuznyechik_ctr& ctr, const uint8_t header[13], const uint8_t* in,
                            uint8_t* out, size_t len)
{
    open<kuznyechik_suite>(mac, ctr, header, in, out, len);
}

void magma_open_record(magma_omac& mac, magma_ctr& ctr, const uint8_t header[13], const uint8_t* in, uint8_t* out,
                       size_t len)
{
    open<magma_suite>(mac, ctr, header, in, out, len);
}

} // namespace gostcrypto
