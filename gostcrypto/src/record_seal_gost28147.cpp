// Fused sealing of GOST 28147-89 suite records: IMIT over header || fragment
// beside the connection's counter-mode gamma.
//
// The header and the first 3 fragment bytes (two IMIT blocks) go through
// the ordinary IMIT; then each fused step takes the next 16 MAC bytes and
// produces the next 16 gamma bytes. The gamma runs at most a few bytes ahead
// of what the MAC has read, and a fragment byte is encrypted only once the
// MAC has read it, so in place is safe. Key meshing points (every 1024 bytes
// of each) end a run of fused steps; the rest of the MAC and of the gamma is
// left to the ordinary code.
#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "feistel64.h"
#include "gost28147_counter.h"
#include "gost28147_record_steps.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/record_seal.h"

namespace gostcrypto {

using detail::load32_le;
using detail::store32_le;

void gost28147_imit_and_gamma(const gost28147_key& mac, uint32_t& n1, uint32_t& n2, const uint8_t* mac_in,
                              const gost28147_key& enc, uint32_t& n3, uint32_t& n4, uint8_t* gamma, size_t n)
{
    uint32_t a = n1, b = n2;
    for (; n > 0; --n, mac_in += 16, gamma += 16) {
        a ^= load32_le(mac_in);
        b ^= load32_le(mac_in + 4);
        uint32_t c1[2], c2[2];
        for (int w = 0; w < 2; ++w) {
            detail::gost28147_counter_step(n3, n4);
            c1[w] = n3;
            c2[w] = n4;
        }
        detail::feistel_imit2_encrypt2(*mac.tab, mac.k, a, b, load32_le(mac_in + 8), load32_le(mac_in + 12), *enc.tab,
                                       enc.k, c1, c2);
        for (int w = 0; w < 2; ++w) {
            store32_le(gamma + 8 * w, c2[w]);
            store32_le(gamma + 8 * w + 4, c1[w]);
        }
    }
    n1 = a;
    n2 = b;
}

namespace {

constexpr size_t header_len = detail::gost28147_record_header_len;
constexpr size_t prefix_len = 16;
constexpr size_t shortest_fused = detail::gost28147_record_shortest_fused;
constexpr size_t chunk_steps = detail::gost28147_record_chunk_steps;
constexpr unsigned interval = detail::gost28147_meshing_interval;

void seal_plain(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t* header, const uint8_t* in, uint8_t* out,
                size_t len)
{
    mac.update(header, header_len);
    mac.update(in, len);
    uint8_t tag[4];
    mac.final(tag, 4);
    cnt.update(in, out, len);
    cnt.update(tag, out + len, 4);
}

// The unused gamma bytes of cnt and, unless the stream has not started, whole
// gamma blocks up to the next meshing point are what the fused steps can use.
size_t fused_steps_possible(const gost28147_imit& mac, const gost28147_cnt& cnt)
{
    if (!cnt.started || (cnt.meshing && cnt.count % 16 != 0))
        return 0;
    const size_t mac_room = mac.meshing ? (interval - mac.count) / 16 : chunk_steps;
    const size_t cnt_room = cnt.meshing ? (interval - cnt.count) / 16 : chunk_steps;
    return std::min({mac_room, cnt_room, chunk_steps});
}

} // namespace

void gost28147_seal_record(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t header[13], const uint8_t* in,
                           uint8_t* out, size_t len)
{
    if (len < shortest_fused || mac.buf_len != 0 || mac.total != 0) {
        seal_plain(mac, cnt, header, in, out, len);
        return;
    }
    uint8_t prefix[prefix_len];
    std::memcpy(prefix, header, header_len);
    std::memcpy(prefix + header_len, in, prefix_len - header_len);
    mac.update(prefix, prefix_len);

    // stream[0, have) is gamma for fragment || MAC bytes [written, written + have).
    uint8_t stream[8 + 16 * chunk_steps];
    size_t have = 0, written = 0;
    while (cnt.gamma_used < 8)
        stream[have++] = cnt.gamma[cnt.gamma_used++];

    size_t mac_read = prefix_len - header_len; // fragment bytes the MAC has read
    const size_t total = len + 4;
    auto flush = [&] {
        const size_t n = std::min(have, mac_read - written);
        detail::xor_bytes(out + written, in + written, stream, n);
        written += n;
        have -= n;
        std::memmove(stream, stream + n, have);
    };
    while (len - mac_read >= 16 && written + have + 16 <= total) {
        detail::gost28147_mesh_due_keys(mac, cnt);
        // A gamma block made the ordinary way below stays in hand until the MAC has read its bytes.
        const size_t room = (sizeof stream - have) / 16;
        if (room == 0)
            break;
        size_t n =
            std::min({fused_steps_possible(mac, cnt), (len - mac_read) / 16, (total - written - have) / 16, room});
        if (n == 0) {
            // One gamma block the ordinary way (a stream not started, or a meshing point
            // between two blocks), then the fused steps go on.
            uint8_t zero[8] = {0};
            cnt.update(zero, stream + have, 8);
            have += 8;
            flush();
            continue;
        }
        detail::gost28147_run_fused_steps(mac, cnt, in + mac_read, stream + have, n);
        mac_read += 16 * n;
        have += 16 * n;
        flush();
    }

    // The rest of the MAC, then the bytes still to encrypt: first with the gamma in hand.
    mac.update(in + mac_read, len - mac_read);
    uint8_t tag[4];
    mac.final(tag, 4);
    auto plain_at = [&](size_t i) { return i < len ? in[i] : tag[i - len]; };
    for (size_t i = 0; i < have; ++i, ++written)
        out[written] = plain_at(written) ^ stream[i];
    if (written < len) {
        cnt.update(in + written, out + written, len - written);
        written = len;
    }
    cnt.update(tag + (written - len), out + written, total - written);
    detail::wipe(stream, sizeof stream);
    detail::wipe(tag, sizeof tag);
}

namespace {

// Gamma bytes the ordinary way: the counter mode over zeros.
void plain_gamma(gost28147_cnt& cnt, uint8_t* keystream, size_t n)
{
    std::memset(keystream, 0, n);
    cnt.update(keystream, keystream, n);
}

} // namespace

void gost28147_absorb_record(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t header[13], const uint8_t* in,
                             size_t len, uint8_t* keystream)
{
    const size_t total = len + 4;
    size_t read = 0; // fragment bytes the MAC has absorbed
    size_t made = 0; // keystream bytes written
    mac.update(header, header_len);
    for (;;) {
        // The MAC to a block boundary, the gamma to the end of its current block.
        if (mac.buf_len != 0) {
            const size_t n = std::min<size_t>(8 - mac.buf_len, len - read);
            mac.update(in + read, n);
            read += n;
        }
        if (cnt.gamma_used < 8) {
            const size_t n = std::min<size_t>(8 - cnt.gamma_used, total - made);
            plain_gamma(cnt, keystream + made, n);
            made += n;
        }
        if (mac.buf_len != 0 || len - read < 16 || total - made < 16)
            break;
        if (!cnt.started) {
            plain_gamma(cnt, keystream + made, 8);
            made += 8;
            continue;
        }
        const size_t n =
            std::min({detail::gost28147_steps_before_meshing(mac, cnt), (len - read) / 16, (total - made) / 16});
        if (n == 0) {
            // A key 8 bytes short of its meshing point: one block of it the ordinary way.
            if (detail::gost28147_mac_block_short_of_meshing(mac)) {
                mac.update(in + read, 8);
                read += 8;
            } else {
                plain_gamma(cnt, keystream + made, 8);
                made += 8;
            }
            continue;
        }
        detail::gost28147_mesh_due_keys(mac, cnt);
        detail::gost28147_run_fused_steps(mac, cnt, in + read, keystream + made, n);
        read += 16 * n;
        made += 16 * n;
    }
    mac.update(in + read, len - read);
    if (made < total)
        plain_gamma(cnt, keystream + made, total - made);
}

} // namespace gostcrypto
