// Kuznyechik with LS folded into 16 x 256 tables of 128-bit words.
//
// Block bytes are kept in the standard's written order (byte 0 is a_15, the
// most significant); each 128-bit value is held as two little-endian 64-bit
// halves of that byte string.
#include "gostcrypto/kuznyechik.h"

#include <cstring>

#if defined(__SSE2__) && !defined(GOSTCRYPTO_NO_SIMD)
#include <emmintrin.h>
// Left undefined, this name counts as 0 in #if, so the portable versions are compiled; both
// branches give the same results.
#define GOSTCRYPTO_KUZNYECHIK_SSE2 1
#endif

#include "bytes.h"
#include "pi.h"

namespace gostcrypto {

using detail::load64_le;
using detail::pi;
using detail::store64_le;

namespace {

// Coefficients of l() for the bytes in written order (a_15 first).
const uint8_t l_coef[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

// Shift-and-add multiplication: a is doubled at each step and added when the current bit of b is
// set. For a = 0x80, b = 2 the doubling overflows to 0 and folds back as 0xC3, which is the
// result.
uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = uint8_t(a << 1) ^ ((a & 0x80) ? 0xC3 : 0); // x^8 + x^7 + x^6 + x + 1
        b >>= 1;
    }
    return r;
}

// L = R^16 on a byte string in written order; used only to build the tables.
void l_transform(uint8_t v[16])
{
    // Each round is one R step: the weighted sum of all 16 bytes enters at the front and the last
    // byte drops out. The sum must be taken before the move, and memmove is needed because the
    // ranges overlap.
    for (int round = 0; round < 16; ++round) {
        uint8_t x = 0;
        for (int i = 0; i < 16; ++i)
            x ^= gf_mul(v[i], l_coef[i]);
        std::memmove(v + 1, v, 15);
        v[0] = x;
    }
}

// The 16-byte alignment is needed by the aligned load in row().
struct alignas(16) u128
{
    uint64_t lo, hi;
};

struct tables_t
{
    u128 ls[16][256]; // ls[i][b] = L(S(b) placed at byte i)
    u128 c[32];       // key schedule constants C_1..C_32
};

tables_t build()
{
    tables_t t;
    // L is linear over GF(2^8): L(v at byte i) = v * L(1 at byte i), bytewise.
    for (int i = 0; i < 16; ++i) {
        uint8_t unit[16] = {0};
        unit[i] = 1;
        l_transform(unit);
        // The one transformed unit vector is scaled by pi[b], so L runs 16 times for these tables
        // instead of 4096.
        for (int b = 0; b < 256; ++b) {
            uint8_t v[16];
            for (int j = 0; j < 16; ++j)
                v[j] = gf_mul(unit[j], pi[b]);
            t.ls[i][b] = {load64_le(v), load64_le(v + 8)};
        }
    }
    for (int i = 0; i < 32; ++i) {
        uint8_t v[16] = {0};
        // Byte 15 is the least significant in written order, so v is the number i + 1 and c[0]
        // holds C_1.
        v[15] = uint8_t(i + 1);
        l_transform(v);
        t.c[i] = {load64_le(v), load64_le(v + 8)};
    }
    return t;
}

const tables_t& tables()
{
    static const tables_t t = build();
    return t;
}

// Applies S and L in one go: linearity makes L of the block the XOR of L of its single bytes. The
// little-endian load puts byte i of the block at bits 8 * i of lo, and bytes 8 to 15 in hi, which
// matches the table index.
inline u128 ls(const tables_t& t, uint64_t lo, uint64_t hi)
{
    u128 r = t.ls[0][lo & 0xff];
    for (int i = 1; i < 8; ++i) {
        const u128& e = t.ls[i][(lo >> (8 * i)) & 0xff];
        r.lo ^= e.lo;
        r.hi ^= e.hi;
    }
    for (int i = 0; i < 8; ++i) {
        const u128& e = t.ls[8 + i][(hi >> (8 * i)) & 0xff];
        r.lo ^= e.lo;
        r.hi ^= e.hi;
    }
    return r;
}

} // namespace

void kuznyechik_key::set(const uint8_t key[32])
{
    const tables_t& t = tables();
    u128 a1 = {load64_le(key), load64_le(key + 8)};
    u128 a0 = {load64_le(key + 16), load64_le(key + 24)};
    rk[0][0] = a1.lo;
    rk[0][1] = a1.hi;
    rk[1][0] = a0.lo;
    rk[1][1] = a0.hi;
    // Eight Feistel rounds per pass turn one pair of round keys into the next: pass 0 uses c[0] to
    // c[7] and fills rk[2] and rk[3], pass 3 uses c[24] to c[31] and fills rk[8] and rk[9].
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            const u128& c = t.c[8 * i + j];
            u128 f = ls(t, a1.lo ^ c.lo, a1.hi ^ c.hi);
            u128 n = {f.lo ^ a0.lo, f.hi ^ a0.hi};
            a0 = a1;
            a1 = n;
        }
        rk[2 * i + 2][0] = a1.lo;
        rk[2 * i + 2][1] = a1.hi;
        rk[2 * i + 3][0] = a0.lo;
        rk[2 * i + 3][1] = a0.hi;
    }
}

#if GOSTCRYPTO_KUZNYECHIK_SSE2

namespace {

inline __m128i row(const tables_t& t, int i, uint64_t byte)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(&t.ls[i][byte]));
}

// Same sum as ls(), split into two running XORs over even and odd rows so that neither waits for
// the other. The top byte needs no mask, since a shift by 56 leaves 8 bits.
inline __m128i ls_sse(const tables_t& t, __m128i x)
{
    const uint64_t lo = uint64_t(_mm_cvtsi128_si64(x));
    const uint64_t hi = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
    __m128i r0 = row(t, 0, lo & 0xff), r1 = row(t, 1, lo >> 8 & 0xff);
    r0 = _mm_xor_si128(r0, row(t, 2, lo >> 16 & 0xff));
    r1 = _mm_xor_si128(r1, row(t, 3, lo >> 24 & 0xff));
    r0 = _mm_xor_si128(r0, row(t, 4, lo >> 32 & 0xff));
    r1 = _mm_xor_si128(r1, row(t, 5, lo >> 40 & 0xff));
    r0 = _mm_xor_si128(r0, row(t, 6, lo >> 48 & 0xff));
    r1 = _mm_xor_si128(r1, row(t, 7, lo >> 56));
    r0 = _mm_xor_si128(r0, row(t, 8, hi & 0xff));
    r1 = _mm_xor_si128(r1, row(t, 9, hi >> 8 & 0xff));
    r0 = _mm_xor_si128(r0, row(t, 10, hi >> 16 & 0xff));
    r1 = _mm_xor_si128(r1, row(t, 11, hi >> 24 & 0xff));
    r0 = _mm_xor_si128(r0, row(t, 12, hi >> 32 & 0xff));
    r1 = _mm_xor_si128(r1, row(t, 13, hi >> 40 & 0xff));
    r0 = _mm_xor_si128(r0, row(t, 14, hi >> 48 & 0xff));
    r1 = _mm_xor_si128(r1, row(t, 15, hi >> 56));
    return _mm_xor_si128(r0, r1);
}

// rk is a plain uint64_t array with no promised 16-byte alignment, hence the unaligned load.
inline __m128i round_key(const uint64_t (&rk)[2])
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk));
}

// Runs W independent blocks round by round so their table lookups can overlap in the processor.
// All inputs are loaded before any output is stored, so in and out may be the same buffer.
template <int W>
inline void encrypt_lanes(const tables_t& t, const uint64_t (*rk)[2], const uint8_t* in, uint8_t* out)
{
    __m128i x[W];
    for (int w = 0; w < W; ++w)
        x[w] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * w));
    for (int r = 0; r < 9; ++r) {
        const __m128i k = round_key(rk[r]);
        for (int w = 0; w < W; ++w)
            x[w] = ls_sse(t, _mm_xor_si128(x[w], k));
    }
    const __m128i k = round_key(rk[9]);
    for (int w = 0; w < W; ++w)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * w), _mm_xor_si128(x[w], k));
}

} // namespace

void kuznyechik_key::encrypt_block(const uint8_t in[16], uint8_t out[16]) const
{
    encrypt_lanes<1>(tables(), rk, in, out);
}

void kuznyechik_key::encrypt_blocks(const uint8_t* in, uint8_t* out, size_t n) const
{
    const tables_t& t = tables();
    // Seven blocks go as one group of four and three singles.
    for (; n >= 4; n -= 4, in += 64, out += 64)
        encrypt_lanes<4>(t, rk, in, out);
    for (; n > 0; --n, in += 16, out += 16)
        encrypt_lanes<1>(t, rk, in, out);
}

// CBC-style chaining: a block needs the previous result, so no lanes are possible here. The state
// stays in a register between blocks, and n = 0 leaves it as it was.
void kuznyechik_key::chain_blocks(uint8_t state[16], const uint8_t* in, size_t n) const
{
    const tables_t& t = tables();
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i last = round_key(rk[9]);
    for (; n > 0; --n, in += 16) {
        x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        for (int r = 0; r < 9; ++r)
            x = ls_sse(t, _mm_xor_si128(x, round_key(rk[r])));
        x = _mm_xor_si128(x, last);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), x);
}

// Interleaves two unrelated streams, the MAC chain and the counter blocks, each under its own key.
// A step reads both input blocks before it writes ctr_out.
void kuznyechik_chain_and_encrypt(const kuznyechik_key& mac, uint8_t state[16], const uint8_t* mac_in,
                                  const kuznyechik_key& ctr, const uint8_t* ctr_in, uint8_t* ctr_out, size_t n)
{
    const tables_t& t = tables();
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    for (; n > 0; --n, mac_in += 16, ctr_in += 16, ctr_out += 16) {
        x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mac_in)));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctr_in));
        for (int r = 0; r < 9; ++r) {
            x = ls_sse(t, _mm_xor_si128(x, round_key(mac.rk[r])));
            y = ls_sse(t, _mm_xor_si128(y, round_key(ctr.rk[r])));
        }
        x = _mm_xor_si128(x, round_key(mac.rk[9]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ctr_out), _mm_xor_si128(y, round_key(ctr.rk[9])));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), x);
}

#else // portable

// in is fully read before out is written; chain_blocks() relies on this when it passes state as
// both.
void kuznyechik_key::encrypt_block(const uint8_t in[16], uint8_t out[16]) const
{
    const tables_t& t = tables();
    uint64_t lo = load64_le(in), hi = load64_le(in + 8);
    for (int r = 0; r < 9; ++r) {
        u128 x = ls(t, lo ^ rk[r][0], hi ^ rk[r][1]);
        lo = x.lo;
        hi = x.hi;
    }
    store64_le(out, lo ^ rk[9][0]);
    store64_le(out + 8, hi ^ rk[9][1]);
}

void kuznyechik_key::encrypt_blocks(const uint8_t* in, uint8_t* out, size_t n) const
{
    for (; n > 0; --n, in += 16, out += 16)
        encrypt_block(in, out);
}

void kuznyechik_key::chain_blocks(uint8_t state[16], const uint8_t* in, size_t n) const
{
    for (; n > 0; --n, in += 16) {
        for (int i = 0; i < 16; ++i)
            state[i] ^= in[i];
        encrypt_block(state, state);
    }
}

void kuznyechik_chain_and_encrypt(const kuznyechik_key& mac, uint8_t state[16], const uint8_t* mac_in,
                                  const kuznyechik_key& ctr, const uint8_t* ctr_in, uint8_t* ctr_out, size_t n)
{
    for (; n > 0; --n, mac_in += 16, ctr_in += 16, ctr_out += 16) {
        mac.chain_blocks(state, mac_in, 1);
        ctr.encrypt_block(ctr_in, ctr_out);
    }
}

#endif

} // namespace gostcrypto
