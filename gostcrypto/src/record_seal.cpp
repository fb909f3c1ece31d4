// Fused sealing of CTR_OMAC records.
//
// The MAC input is header (13 bytes) || fragment. Its first 16 bytes (the
// header and 3 fragment bytes) are chained first; from then on MAC block s is
// fragment[3 + B*s, 3 + B*s + B), and keystream block s is computed beside it
// in the same round loop. Keystream block s covers fragment[B*s, B*s + B),
// which the MAC has read by the end of step s, so the ciphertext can be
// written at once even in place. The last MAC block (held back for OMAC's
// subkeys), the rest of the fragment and the MAC itself are finished by the
// ordinary OMAC and CTR code. Short records take the ordinary path whole.
#include "gostcrypto/record_seal.h"

#include <algorithm>
#include <cstring>

#include "acpkm.h"
#include "bytes.h"
#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/omac.h"
#include "record_suites.h"

namespace gostcrypto {

namespace {

using detail::kuznyechik_suite;
using detail::magma_suite;

constexpr size_t header_len = detail::record_header_len;
constexpr size_t prefix_len = detail::record_prefix_len;
constexpr size_t shortest_fused = detail::record_shortest_fused;
constexpr size_t chunk_blocks = detail::record_chunk_blocks;

template <class Suite>
void seal_plain(const uint8_t* mac_key, const uint8_t* enc_key, const uint8_t* iv, const uint8_t* header,
                const uint8_t* in, uint8_t* out, size_t len)
{
    constexpr size_t B = Suite::block;
    typename Suite::omac m;
    m.init(mac_key);
    m.update(header, header_len);
    m.update(in, len);
    uint8_t tag[B];
    m.final(tag, B);
    typename Suite::ctr c;
    c.init(enc_key, iv, Suite::section);
    c.update(in, out, len);
    c.update(tag, out + len, B);
    wipe(m);
    wipe(c);
}

// The fused steps of one record: chains the MAC over header || fragment up to
// the block OMAC holds back, and hands the keystream of fragment bytes
// [B*s, B*s + B*n) to emit(B*s, stream, B*n) as it is made, which happens only
// after the MAC has read them. Leaves m as update(header), update(fragment)
// would and c after the emitted keystream; returns the bytes emitted.
template <class Suite, class Emit>
size_t fused_steps(typename Suite::omac& m, typename Suite::ctr& c, const uint8_t* header, const uint8_t* in,
                   size_t len, Emit emit)
{
    constexpr size_t B = Suite::block;
    uint8_t prefix[prefix_len];
    std::memcpy(prefix, header, header_len);
    std::memcpy(prefix + header_len, in, prefix_len - header_len);
    m.key.chain_blocks(m.state, prefix, prefix_len / B);

    const uint8_t* mac_data = in + (prefix_len - header_len);
    const size_t mac_len = len - (prefix_len - header_len);
    const size_t steps = (mac_len - 1) / B; // OMAC holds its last block back
    uint8_t counters[B * chunk_blocks], stream[B * chunk_blocks];
    for (size_t s = 0; s < steps;) {
        if (c.section_used == c.section) {
            detail::acpkm_rekey<decltype(c.key), B>(c.key);
            c.section_used = 0;
        }
        const size_t n = std::min({steps - s, chunk_blocks, (c.section - c.section_used) / B});
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(counters + B * i, c.counter, B);
            detail::increment_be(c.counter);
        }
        Suite::fused(m.key, m.state, mac_data + B * s, c.key, counters, stream, n);
        emit(B * s, stream, B * n);
        c.section_used += B * n;
        s += n;
    }
    const size_t done = B * steps;
    m.buf_len = unsigned(mac_len - done);
    std::memcpy(m.buf, mac_data + done, m.buf_len);
    wipe(stream, sizeof stream);
    return done;
}

template <class Suite>
void seal(const uint8_t* mac_key, const uint8_t* enc_key, const uint8_t* iv, const uint8_t* header, const uint8_t* in,
          uint8_t* out, size_t len)
{
    if (len < shortest_fused) {
        seal_plain<Suite>(mac_key, enc_key, iv, header, in, out, len);
        return;
    }
    constexpr size_t B = Suite::block;
    typename Suite::omac m;
    m.init(mac_key);
    typename Suite::ctr c;
    c.init(enc_key, iv, Suite::section);
    const size_t done = fused_steps<Suite>(m, c, header, in, len, [&](size_t at, const uint8_t* stream, size_t n) {
        detail::xor_bytes(out + at, in + at, stream, n);
    });

    // The rest of the fragment and the MAC.
    uint8_t tail[prefix_len - header_len + 2 * B];
    const size_t tail_len = len - done;
    std::memcpy(tail, in + done, tail_len);
    m.final(tail + tail_len, B);
    c.update(tail, out + done, tail_len + B);

    wipe(m);
    wipe(c);
    wipe(tail, sizeof tail);
}

template <class Suite>
void absorb(typename Suite::omac& m, const uint8_t* enc_key, const uint8_t* iv, size_t section, const uint8_t* header,
            const uint8_t* in, size_t len, uint8_t* keystream)
{
    constexpr size_t B = Suite::block;
    typename Suite::ctr c;
    c.init(enc_key, iv, section);
    size_t done = 0;
    if (len < shortest_fused || m.buf_len != 0 || section == 0 || section % B != 0) {
        m.update(header, header_len);
        m.update(in, len);
    } else {
        done = fused_steps<Suite>(m, c, header, in, len, [&](size_t at, const uint8_t* stream, size_t n) {
            std::memcpy(keystream + at, stream, n);
        });
    }
    // The keystream of the rest of the fragment and of the MAC: counter mode over zeros.
    std::memset(keystream + done, 0, len + B - done);
    c.update(keystream + done, keystream + done, len + B - done);
    wipe(c);
}

} // namespace

void kuznyechik_seal_record(const uint8_t mac_key[32], const uint8_t enc_key[32], const uint8_t iv[8],
                            const uint8_t header[13], const uint8_t* in, uint8_t* out, size_t len)
{
    seal<kuznyechik_suite>(mac_key, enc_key, iv, header, in, out, len);
}

void magma_seal_record(const uint8_t mac_key[32], const uint8_t enc_key[32], const uint8_t iv[4],
                       const uint8_t header[13], const uint8_t* in, uint8_t* out, size_t len)
{
    seal<magma_suite>(mac_key, enc_key, iv, header, in, out, len);
}

void kuznyechik_absorb_record(kuznyechik_omac& mac, const uint8_t enc_key[32], const uint8_t iv[8], size_t section,
                              const uint8_t header[13], const uint8_t* in, size_t len, uint8_t* keystream)
{
    absorb<kuznyechik_suite>(mac, enc_key, iv, section, header, in, len, keystream);
}

void magma_absorb_record(magma_omac& mac, const uint8_t enc_key[32], const uint8_t iv[4], size_t section,
                         const uint8_t header[13], const uint8_t* in, size_t len, uint8_t* keystream)
{
    absorb<magma_suite>(mac, enc_key, iv, section, header, in, len, keystream);
}

} // namespace gostcrypto
