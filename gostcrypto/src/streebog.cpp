// Streebog (GOST R 34.11-2012). The 512-bit state is kept as eight
// little-endian 64-bit words (word 0 holds the least significant bytes), and
// S, P and L are folded into 8 tables of 256 words.
#include "gostcrypto/streebog.h"

#include <cstring>

#include "bytes.h"
#include "pi.h"

namespace gostcrypto {

using detail::load64_le;
using detail::pi;
using detail::store64_le;

namespace {

// Rows 0, 8, ..., 56 of the matrix A; each following row is the previous one
// with every byte multiplied by x^-1 in GF(2^8) (x^8 + x^4 + x^3 + x^2 + 1).
const uint64_t a_seed[8] = {
    0x8e20faa72ba0b470, 0xa011d380818e8f40, 0x90dab52a387ae76f, 0x9d4df05d5f661451,
    0x86275df09ce8aaa8, 0x456c34887a3805b9, 0xe4fa2054a80b329c, 0x70a6a56e2440598e,
};

// Iteration constants C_1..C_12, least significant word first.
const uint64_t c_const[12][8] = {
    {0xdd806559f2a64507, 0x05767436cc744d23, 0xa2422a08a460d315, 0x4b7ce09192676901, 0x714eb88d7585c4fc,
     0x2f6a76432e45d016, 0xebcb2f81c0657c1f, 0xb1085bda1ecadae9},
    {0xe679047021b19bb7, 0x55dda21bd7cbcd56, 0x5cb561c2db0aa7ca, 0x9ab5176b12d69958, 0x61d55e0f16b50131,
     0xf3feea720a232b98, 0x4fe39d460f70b5d7, 0x6fa3b58aa99d2f1a},
    {0x991e96f50aba0ab2, 0xc2b6f443867adb31, 0xc1c93a376062db09, 0xd3e20fe490359eb1, 0xf2ea7514b1297b7b,
     0x06f15e5f529c1f8b, 0x0a39fc286a3d8435, 0xf574dcac2bce2fc7},
    {0x220cbebc84e3d12e, 0x3453eaa193e837f1, 0xd8b71333935203be, 0xa9d72c82ed03d675, 0x9d721cad685e353f,
     0x488e857e335c3c7d, 0xf948e1a05d71e4dd, 0xef1fdfb3e81566d2},
    {0x601758fd7c6cfe57, 0x7a56a27ea9ea63f5, 0xdfff00b723271a16, 0xbfcd1747253af5a3, 0x359e35d7800fffbd,
     0x7f151c1f1686104a, 0x9a3f410c6ca92363, 0x4bea6bacad474799},
    {0xfa68407a46647d6e, 0xbf71c57236904f35, 0x0af21f66c2bec6b6, 0xcffaa6b71c9ab7b4, 0x187f9ab49af08ec6,
     0x2d66c4f95142a46c, 0x6fa4c33b7a3039c0, 0xae4faeae1d3ad3d9},
    {0x8886564d3a14d493, 0x3517454ca23c4af3, 0x06476983284a0504, 0x0992abc52d822c37, 0xd3473e33197a93c9,
     0x399ec6c7e6bf87c9, 0x51ac86febf240954, 0xf4c70e16eeaac5ec},
    {0xa47f0dd4bf02e71e, 0x36acc2355951a8d9, 0x69d18d2bd1a5c42f, 0xf4892bcb929b0690, 0x89b4443b4ddbc49a,
     0x4eb7f8719c36de1e, 0x03e7aa020c6e4141, 0x9b1f5b424d93c9a7},
    {0x7261445183235adb, 0x0e38dc92cb1f2a60, 0x7b2b8a9aa6079c54, 0x800a440bdbb2ceb1, 0x3cd955b7e00d0984,
     0x3a7d3a1b25894224, 0x944c9ad8ec165fde, 0x378f5a541631229b},
    {0x74b4c7fb98459ced, 0x3698fad1153bb6c3, 0x7a1e6c303b7652f4, 0x9fe76702af69334b, 0x1fffe18a1b336103,
     0x8941e71cff8a78db, 0x382ae548b2e4f3f3, 0xabbedea680056f52},
    {0x6bcaa4cd81f32d1b, 0xdea2594ac06fd85d, 0xefbacd1d7d476e98, 0x8a1d71efea48b9ca, 0x2001802114846679,
     0xd8fa6bbbebab0761, 0x3002c6cd635afe94, 0x7bcd9ed0efc889fb},
    {0x48bc924af11bd720, 0xfaf417d5d9b21b99, 0xe71da4aa88e12852, 0x5d80ef9d1891cc86, 0xf82012d430219f9b,
     0xcda43c32bcdf1d77, 0xd21380b00449b17a, 0x378ee767f11631ba},
};

// Multiplying by x^-1 is a right shift of each byte. When the low bit is set, the polynomial 0x11d
// is added first, and 0x11d >> 1 is 0x8e, so 0x02 becomes 0x01 and 0x01 becomes 0x8e. Bytes are
// taken out one at a time so that no bit crosses into its neighbour.
uint64_t halve_bytes(uint64_t w)
{
    uint64_t r = 0;
    for (int b = 0; b < 8; ++b) {
        uint64_t x = (w >> (8 * b)) & 0xff;
        x = (x >> 1) ^ ((x & 1) ? 0x8e : 0);
        r |= x << (8 * b);
    }
    return r;
}

// lps[c][v] is what byte value v contributes to an output word when it lands at byte position c,
// with S and L already applied.
struct tables_t
{
    uint64_t lps[8][256];
};

tables_t build()
{
    // Row i of the matrix belongs to bit 63 - i of the input word, so a[0] answers to the most
    // significant bit and a[63] to bit 0.
    uint64_t a[64];
    for (int g = 0; g < 8; ++g) {
        uint64_t row = a_seed[g];
        for (int k = 0; k < 8; ++k) {
            a[8 * g + k] = row;
            row = halve_bytes(row);
        }
    }
    tables_t t;
    for (int c = 0; c < 8; ++c) {
        for (int v = 0; v < 256; ++v) {
            // S comes first, then the byte is moved to position c. L is linear over XOR, so the
            // eight bytes of a word can be tabulated apart and their results XORed in lps().
            uint64_t w = uint64_t(pi[v]) << (8 * c);
            uint64_t r = 0;
            for (int i = 0; i < 64; ++i)
                if ((w >> (63 - i)) & 1)
                    r ^= a[i];
            t.lps[c][v] = r;
        }
    }
    return t;
}

const tables_t& tables()
{
    // Built on the first call and shared read-only afterwards; the language makes the
    // initialisation of a local static happen once even with several threads.
    static const tables_t t = build();
    return t;
}

// out = LPS(x); out must not alias x.
inline void lps(const tables_t& t, const uint64_t x[8], uint64_t out[8])
{
    for (int i = 0; i < 8; ++i) {
        uint64_t r = 0;
        // P is the choice of index here: byte i of source word c becomes byte c of output word i,
        // which transposes the 8 x 8 byte matrix without a separate step.
        for (int c = 0; c < 8; ++c)
            r ^= t.lps[c][(x[c] >> (8 * i)) & 0xff];
        out[i] = r;
    }
}

// Works as a block cipher on m, keyed from h ^ n, whose result is XORed with m and the old h. h is
// written at the very end, because that last XOR still needs its previous value.
void compress(uint64_t h[8], const uint64_t n[8], const uint64_t m[8])
{
    const tables_t& t = tables();
    uint64_t k[8], s[8], tmp[8];
    for (int i = 0; i < 8; ++i)
        tmp[i] = h[i] ^ n[i];
    lps(t, tmp, k);
    for (int i = 0; i < 8; ++i)
        tmp[i] = m[i] ^ k[i];
    lps(t, tmp, s);
    // Each pass derives the next round key, then applies it to s. With the step before the loop, s
    // goes through LPS 12 times while k takes 13 values.
    for (int r = 0; r < 12; ++r) {
        for (int i = 0; i < 8; ++i)
            tmp[i] = k[i] ^ c_const[r][i];
        lps(t, tmp, k);
        // The thirteenth key is XORed in below without another LPS, so the loop has to stop
        // between the two halves of its last pass.
        if (r == 11)
            break;
        for (int i = 0; i < 8; ++i)
            tmp[i] = s[i] ^ k[i];
        lps(t, tmp, s);
    }
    for (int i = 0; i < 8; ++i)
        h[i] ^= s[i] ^ k[i] ^ m[i];
}

// Addition modulo 2^512: the carry out of word 7 is dropped. c1 and c2 cannot both be 1, since a
// sum that wrapped is at most 2^64 - 2 and adding the carry cannot wrap it again.
void add512(uint64_t a[8], const uint64_t b[8])
{
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        uint64_t s = a[i] + b[i];
        uint64_t c1 = s < a[i];
        uint64_t s2 = s + carry;
        uint64_t c2 = s2 < s;
        a[i] = s2;
        carry = c1 | c2;
    }
}

void add512_small(uint64_t a[8], uint64_t v)
{
    // Stops as soon as there is no carry left. With a[0] = 2^64 - 256 and v = 512, a[0] becomes
    // 256, which is below v, so 1 goes on to a[1].
    for (int i = 0; i < 8 && v; ++i) {
        a[i] += v;
        v = a[i] < v ? 1 : 0;
    }
}

void process_block(streebog& s, const uint8_t* block, uint64_t bits)
{
    uint64_t m[8];
    for (int i = 0; i < 8; ++i)
        m[i] = load64_le(block + 8 * i);
    // compress must see n as it was before this block, that is, the number of message bits already
    // hashed; the counter and the checksum are advanced afterwards.
    compress(s.h, s.n, m);
    add512_small(s.n, bits);
    add512(s.sigma, m);
}

} // namespace

void streebog::init(unsigned digest_bytes)
{
    // Any size other than 32 selects the 64-byte digest. The two variants differ in the starting
    // value of h and in the half of the state that final() copies out.
    out_len = digest_bytes == 32 ? 32 : 64;
    const uint64_t iv = out_len == 32 ? 0x0101010101010101ULL : 0;
    for (int i = 0; i < 8; ++i) {
        h[i] = iv;
        n[i] = 0;
        sigma[i] = 0;
    }
    buf_len = 0;
    tables();
}

void streebog::update(const uint8_t* data, size_t len)
{
    if (len == 0)
        return; // data may be null then; memcpy must not see it
    if (buf_len > 0) {
        // With 40 bytes held and 100 arriving, 24 complete the buffered block, 64 are hashed
        // straight from data and 12 are kept.
        size_t take = 64 - buf_len;
        if (take > len)
            take = len;
        std::memcpy(buf + buf_len, data, take);
        buf_len += unsigned(take);
        data += take;
        len -= take;
        if (buf_len < 64)
            return;
        process_block(*this, buf, 512);
        buf_len = 0;
    }
    while (len >= 64) {
        process_block(*this, data, 512);
        data += 64;
        len -= 64;
    }
    // At most 63 bytes remain, so a full block is not left waiting and final() has room for its
    // padding byte.
    std::memcpy(buf, data, len);
    buf_len = unsigned(len);
}

void streebog::final(uint8_t* out)
{
    const uint64_t bits = uint64_t(buf_len) * 8;
    // The padding is a 0x01 byte followed by zeros, while bits counts message bits alone. A
    // message of 0 or 64 bytes gets a whole block of padding with bits = 0.
    buf[buf_len] = 0x01;
    std::memset(buf + buf_len + 1, 0, 63 - buf_len);
    process_block(*this, buf, bits);
    const uint64_t zero[8] = {0};
    // The total length and then the checksum are hashed as message blocks with a zero counter.
    // Both already include the padded block, so it has to be processed first. h is changed in
    // place, so call init() before hashing another message.
    compress(h, zero, n);
    compress(h, zero, sigma);
    uint8_t full[64];
    for (int i = 0; i < 8; ++i)
        store64_le(full + 8 * i, h[i]);
    // The short digest is bytes 32 to 63 of the state, that is, words 4 to 7.
    std::memcpy(out, full + (out_len == 32 ? 32 : 0), out_len);
}

} // namespace gostcrypto
