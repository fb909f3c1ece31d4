// GOST 28147-89: block transformation, CryptoPro key meshing, CNT and IMIT.
#include "gostcrypto/gost28147.h"

#include <cstring>

#include "bytes.h"
#include "feistel64.h"

namespace gostcrypto {

using detail::load32_le;
using detail::store32_le;

namespace {

// Key meshing constant C of the CryptoPro key meshing algorithm.
const uint8_t meshing_c[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B,
};

constexpr uint32_t cnt_c1 = 0x01010104;  // added to N4 modulo 2^32 - 1
constexpr uint32_t cnt_c2 = 0x01010101;  // added to N3 modulo 2^32

constexpr unsigned meshing_interval = 1024;

}  // namespace

void gost28147_key::set(const uint8_t key[32], const gost28147_tables& tables) {
    for (int i = 0; i < 8; ++i) k[i] = load32_le(key + 4 * i);
    tab = &tables;
}

void gost28147_key::encrypt_halves(uint32_t& n1, uint32_t& n2) const {
    detail::feistel_encrypt(*tab, k, n1, n2);
}

void gost28147_key::imit_halves(uint32_t& n1, uint32_t& n2) const {
    detail::feistel_imit(*tab, k, n1, n2);
}

void gost28147_key::encrypt_block(const uint8_t in[8], uint8_t out[8]) const {
    uint32_t n1 = load32_le(in), n2 = load32_le(in + 4);
    detail::feistel_encrypt(*tab, k, n1, n2);
    store32_le(out, n2);
    store32_le(out + 4, n1);
}

void gost28147_key::decrypt_block(const uint8_t in[8], uint8_t out[8]) const {
    uint32_t n1 = load32_le(in), n2 = load32_le(in + 4);
    detail::feistel_decrypt(*tab, k, n1, n2);
    store32_le(out, n2);
    store32_le(out + 4, n1);
}

void gost28147_key_meshing(gost28147_key& key, uint8_t iv[8]) {
    uint8_t fresh[32];
    for (int i = 0; i < 4; ++i) key.decrypt_block(meshing_c + 8 * i, fresh + 8 * i);
    key.set(fresh, *key.tab);
    key.encrypt_block(iv, iv);
    std::memset(fresh, 0, sizeof fresh);
}

// ---- CNT ----

void gost28147_cnt::init(const uint8_t k[32], const uint8_t iv[8], bool key_meshing,
                         gost28147_param p) {
    key.set(k, p);
    std::memcpy(counter, iv, 8);
    gamma_used = 8;
    count = 0;
    started = false;
    meshing = key_meshing;
}

namespace {

inline void cnt_next(gost28147_cnt& c) {
    if (c.meshing && c.count == meshing_interval) {
        gost28147_key_meshing(c.key, c.counter);
        c.count = 0;
    }
    if (!c.started) {
        c.key.encrypt_block(c.counter, c.counter);
        c.started = true;
    }
    uint32_t n3 = load32_le(c.counter) + cnt_c2;
    uint32_t n4 = load32_le(c.counter + 4);
    uint32_t s = n4 + cnt_c1;
    s += uint32_t(s < n4);  // carry folds back: addition modulo 2^32 - 1
    store32_le(c.counter, n3);
    store32_le(c.counter + 4, s);
    c.key.encrypt_block(c.counter, c.gamma);
    c.count += 8;
    c.gamma_used = 0;
}

constexpr int lanes = 4;

// lanes gamma blocks at once, XORed into out; the caller has checked that no
// key meshing falls inside them.
inline void cnt_lanes(gost28147_cnt& c, const uint8_t* in, uint8_t* out) {
    uint32_t n3 = load32_le(c.counter), n4 = load32_le(c.counter + 4);
    uint32_t a[lanes], b[lanes];
    for (int w = 0; w < lanes; ++w) {
        n3 += cnt_c2;
        uint32_t s = n4 + cnt_c1;
        s += uint32_t(s < n4);
        n4 = s;
        a[w] = n3;
        b[w] = n4;
    }
    store32_le(c.counter, n3);
    store32_le(c.counter + 4, n4);
    detail::feistel_encrypt4(*c.key.tab, c.key.k, a, b);
    for (int w = 0; w < lanes; ++w) {
        store32_le(out + 8 * w, load32_le(in + 8 * w) ^ b[w]);
        store32_le(out + 8 * w + 4, load32_le(in + 8 * w + 4) ^ a[w]);
    }
    c.count += 8 * lanes;
}

}  // namespace

void gost28147_cnt::update(const uint8_t* in, uint8_t* out, size_t len) {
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
        cnt_next(*this);
        detail::xor_bytes(out, in, gamma, 8);
        gamma_used = 8;
        in += 8;
        out += 8;
        len -= 8;
    }
    if (len > 0) {
        cnt_next(*this);
        while (len > 0) {
            *out++ = *in++ ^ gamma[gamma_used++];
            --len;
        }
    }
}

// ---- IMIT ----

void gost28147_imit::init(const uint8_t k[32], bool key_meshing, gost28147_param p) {
    key.set(k, p);
    n1 = n2 = 0;
    buf_len = 0;
    count = 0;
    total = 0;
    meshing = key_meshing;
}

void gost28147_imit::set_iv(const uint8_t iv[8]) {
    n1 = load32_le(iv);
    n2 = load32_le(iv + 4);
}

namespace {

inline void imit_block(gost28147_imit& m, const uint8_t* block) {
    if (m.meshing && m.count == meshing_interval) {
        uint8_t unused[8] = {0};  // the meshed IV plays no part in the MAC
        gost28147_key_meshing(m.key, unused);
        m.count = 0;
    }
    m.n1 ^= load32_le(block);
    m.n2 ^= load32_le(block + 4);
    m.key.imit_halves(m.n1, m.n2);
    m.count += 8;
}

}  // namespace

void gost28147_imit::update(const uint8_t* data, size_t len) {
    total += len;
    if (buf_len > 0) {
        while (len > 0 && buf_len < 8) {
            buf[buf_len++] = *data++;
            --len;
        }
        if (buf_len < 8) return;
        imit_block(*this, buf);
        buf_len = 0;
    }
    while (len >= 8) {
        imit_block(*this, data);
        data += 8;
        len -= 8;
    }
    std::memcpy(buf, data, len);
    buf_len = unsigned(len);
}

void gost28147_imit::final(uint8_t* mac, size_t mac_len) {
    if (buf_len > 0) {
        std::memset(buf + buf_len, 0, 8 - buf_len);
        imit_block(*this, buf);
        buf_len = 0;
    }
    if (total <= 8) {
        // The mode needs two blocks at least: a short message gets a zero block.
        const uint8_t zero[8] = {0};
        imit_block(*this, zero);
    }
    uint8_t out[8];
    store32_le(out, n1);
    store32_le(out + 4, n2);
    if (mac_len > 8) mac_len = 8;
    std::memcpy(mac, out, mac_len);
}

}  // namespace gostcrypto
