// OMAC (GOST R 34.13-2015 MAC) for Kuznyechik and Magma.
#include "gostcrypto/omac.h"

#include <cstring>

#include "bytes.h"

namespace gostcrypto {

namespace {

// Doubling in GF(2^n) with the standard's constant B (0x87 / 0x1B).
template <size_t N>
void shift_subkey(const uint8_t in[N], uint8_t out[N])
{
    const uint8_t b = N == 16 ? 0x87 : 0x1B;
    uint8_t carry = in[0] >> 7;
    for (size_t i = 0; i + 1 < N; ++i)
        out[i] = uint8_t(in[i] << 1 | in[i + 1] >> 7);
    // The bit shifted out folds back in as b; -carry is all ones or zero, so this is a mask and
    // not a branch. A first byte of 0x80 gives carry 1 and, for N = 16, XORs 0x87 into the last
    // byte.
    out[N - 1] = uint8_t(in[N - 1] << 1) ^ uint8_t(b & -carry);
}

// buf needs no clearing, since bytes past buf_len are written before they are read.
template <class Ctx, size_t N>
void omac_init(Ctx& c, const uint8_t key[32])
{
    c.key.set(key);
    std::memset(c.state, 0, N);
    c.buf_len = 0;
}

template <class Ctx, size_t N>
inline void omac_block(Ctx& c, const uint8_t* block)
{
    for (size_t i = 0; i < N; ++i)
        c.state[i] ^= block[i];
    c.key.encrypt_block(c.state, c.state);
}

// Gives the same state as omac_block() on each block in turn.
inline void chain(kuznyechik_omac& c, const uint8_t* data, size_t blocks)
{
    c.key.chain_blocks(c.state, data, blocks);
}

inline void chain(magma_omac& c, const uint8_t* data, size_t blocks)
{
    c.key.chain_blocks(c.state, data, blocks);
}

// The last block is held back: only final() knows which subkey it takes.
template <class Ctx, size_t N>
void omac_update(Ctx& c, const uint8_t* data, size_t len)
{
    if (len == 0)
        return;
    if (c.buf_len > 0) {
        size_t take = N - c.buf_len;
        if (take > len)
            take = len;
        std::memcpy(c.buf + c.buf_len, data, take);
        c.buf_len += unsigned(take);
        data += take;
        len -= take;
        if (len == 0)
            return;
        // Reached only with input left over, so the full buffer is known not to be the last block.
        // If buf_len was already N, take is 0 and the old block is chained here.
        omac_block<Ctx, N>(c, c.buf);
        c.buf_len = 0;
    }
    if (len > N) {
        // For N = 16, 32 bytes chain one block and hold back 16, while 33 bytes chain two and hold
        // back 1.
        const size_t blocks = (len - 1) / N; // keep at least one byte back
        chain(c, data, blocks);
        data += N * blocks;
        len -= N * blocks;
    }
    std::memcpy(c.buf, data, len);
    c.buf_len = unsigned(len);
}

template <class Ctx, size_t N>
void omac_final(Ctx& c, uint8_t* mac, size_t mac_len)
{
    uint8_t r[N], k1[N], k2[N];
    std::memset(r, 0, N);
    c.key.encrypt_block(r, r);
    shift_subkey<N>(r, k1);
    const uint8_t* k = k1;
    // A full last block takes k1. A short one, or an empty message with buf_len 0, gets 0x80 and
    // zeros and takes k2.
    if (c.buf_len < N) {
        shift_subkey<N>(k1, k2);
        k = k2;
        c.buf[c.buf_len] = 0x80;
        std::memset(c.buf + c.buf_len + 1, 0, N - c.buf_len - 1);
    }
    for (size_t i = 0; i < N; ++i)
        c.state[i] ^= c.buf[i] ^ k[i];
    // The state now holds the MAC, so another message needs init() first.
    c.key.encrypt_block(c.state, c.state);
    if (mac_len > N)
        mac_len = N;
    std::memcpy(mac, c.state, mac_len);
    detail::wipe(r, N);
    detail::wipe(k1, N);
    detail::wipe(k2, N);
}

} // namespace

void kuznyechik_omac::init(const uint8_t k[32])
{
    omac_init<kuznyechik_omac, 16>(*this, k);
}
void kuznyechik_omac::update(const uint8_t* d, size_t n)
{
    omac_update<kuznyechik_omac, 16>(*this, d, n);
}
void kuznyechik_omac::final(uint8_t* mac, size_t n)
{
    omac_final<kuznyechik_omac, 16>(*this, mac, n);
}

void magma_omac::init(const uint8_t k[32])
{
    omac_init<magma_omac, 8>(*this, k);
}
void magma_omac::update(const uint8_t* d, size_t n)
{
    omac_update<magma_omac, 8>(*this, d, n);
}
void magma_omac::final(uint8_t* mac, size_t n)
{
    omac_final<magma_omac, 8>(*this, mac, n);
}

} // namespace gostcrypto
