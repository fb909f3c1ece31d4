// GOST 28147-89 counter mode (gamma) with optional CryptoPro key meshing.
#include <cstring>

#include "bytes.h"
#include "feistel64.h"
#include "gost28147_counter.h"
#include "gostcrypto/gost28147.h"

namespace gostcrypto {

using detail::load32_le;
using detail::store32_le;

namespace {

constexpr unsigned meshing_interval = detail::gost28147_meshing_interval;

} // namespace

void gost28147_cnt::init(const uint8_t k[32], const uint8_t iv[8], bool key_meshing, const gost28147_tables& tables)
{
    key.set(k, tables);
    std::memcpy(counter, iv, 8);
    // All 8 gamma bytes count as spent, so the first update() makes a fresh block instead of using
    // stale gamma.
    gamma_used = 8;
    count = 0;
    started = false;
    meshing = key_meshing;
}

namespace {

// Makes one gamma block in the order meshing, one-time IV encryption, counter step, encryption.
// Meshing waits until another block is needed, so a message of exactly 1024 bytes ends under its
// first key.
inline void cnt_next(gost28147_cnt& c)
{
    if (c.meshing && c.count == meshing_interval) {
        gost28147_key_meshing(c.key, c.counter);
        c.count = 0;
    }
    if (!c.started) {
        c.key.encrypt_block(c.counter, c.counter);
        c.started = true;
    }
    uint32_t n3 = load32_le(c.counter), n4 = load32_le(c.counter + 4);
    detail::gost28147_counter_step(n3, n4);
    store32_le(c.counter, n3);
    store32_le(c.counter + 4, n4);
    c.key.encrypt_block(c.counter, c.gamma);
    c.count += 8;
    c.gamma_used = 0;
}

constexpr int lanes = 4;

// lanes gamma blocks at once, XORed into out; the caller has checked that no
// key meshing falls inside them.
inline void cnt_lanes(gost28147_cnt& c, const uint8_t* in, uint8_t* out)
{
    uint32_t n3 = load32_le(c.counter), n4 = load32_le(c.counter + 4);
    uint32_t a[lanes], b[lanes];
    for (int w = 0; w < lanes; ++w) {
        detail::gost28147_counter_step(n3, n4);
        a[w] = n3;
        b[w] = n4;
    }
    store32_le(c.counter, n3);
    store32_le(c.counter + 4, n4);
    detail::feistel_encrypt4(*c.key.tab, c.key.k, a, b);
    for (int w = 0; w < lanes; ++w) {
        // b comes first, the same swapped half order that encrypt_block() writes, so lanes and
        // single blocks give the same stream.
        store32_le(out + 8 * w, load32_le(in + 8 * w) ^ b[w]);
        store32_le(out + 8 * w + 4, load32_le(in + 8 * w + 4) ^ a[w]);
    }
    c.count += 8 * lanes;
}

} // namespace

void gost28147_cnt::update(const uint8_t* in, uint8_t* out, size_t len)
{
    while (len > 0 && gamma_used < 8) {
        *out++ = *in++ ^ gamma[gamma_used++];
        --len;
    }
    while (len >= 8) {
        // Whole groups of blocks whenever no key meshing falls inside one.
        if (len >= 8 * lanes && started &&
            (!meshing || count == meshing_interval || count + 8 * lanes <= meshing_interval)) {
            if (meshing && count == meshing_interval) {
                gost28147_key_meshing(key, counter);
                count = 0;
            }
            cnt_lanes(*this, in, out);
            in += 8 * lanes;
            out += 8 * lanes;
            len -= 8 * lanes;
            continue;
        }
        // With count 992 a group of 32 bytes ends exactly at 1024 and is allowed; with 1000 it
        // would cross, so single blocks run until the meshing point. The first block of a message
        // also goes alone, because cnt_next() must encrypt the IV.
        cnt_next(*this);
        detail::xor_bytes(out, in, gamma, 8);
        gamma_used = 8;
        in += 8;
        out += 8;
        len -= 8;
    }
    // A 5-byte tail leaves gamma_used at 5, and the next call takes its first 3 bytes from the
    // same block.
    if (len > 0) {
        cnt_next(*this);
        while (len > 0) {
            *out++ = *in++ ^ gamma[gamma_used++];
            --len;
        }
    }
}

} // namespace gostcrypto
