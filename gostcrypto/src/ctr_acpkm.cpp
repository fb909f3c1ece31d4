// CTR and CTR-ACPKM for Kuznyechik and Magma.
#include "gostcrypto/ctr_acpkm.h"

#include <cstring>

#include "acpkm.h"
#include "bytes.h"

namespace gostcrypto {

namespace detail {
// Encryption and decryption are the same operation here: input is XORed with encrypted counter
// blocks. An update first spends gamma left by the previous call, then handles whole blocks in
// batches, then makes one more block for a short tail. Both ciphers share this template, and init
// must come before update.
const acpkm_d acpkm_constant;
} // namespace detail

using detail::acpkm_constant;
using detail::acpkm_rekey;
using detail::increment_be;

namespace {

// One keystream block into ctx.gamma, re-keying at a section boundary.
template <class Ctx, size_t N>
inline void next_gamma(Ctx& c)
{
    // The key changes just before the next block is needed, so data ending exactly on a boundary
    // leaves the old key in place. The equality test relies on section being a multiple of N.
    if (c.section != 0 && c.section_used == c.section) {
        acpkm_rekey<decltype(c.key), N>(c.key);
        c.section_used = 0;
    }
    c.key.encrypt_block(c.counter, c.gamma);
    increment_be(c.counter);
    c.section_used += N;
}

// Blocks per bulk step: the ciphers encrypt several independent counter
// blocks at once.
constexpr size_t bulk_blocks = 4;

template <class Ctx, size_t N>
void ctr_update(Ctx& c, const uint8_t* in, uint8_t* out, size_t len)
{
    while (len > 0 && c.gamma_used < N) {
        *out++ = *in++ ^ c.gamma[c.gamma_used++];
        --len;
    }
    uint8_t stream[N * bulk_blocks];
    while (len >= N) {
        if (c.section != 0 && c.section_used == c.section) {
            acpkm_rekey<decltype(c.key), N>(c.key);
            c.section_used = 0;
        }
        size_t blocks = len / N;
        if (blocks > bulk_blocks)
            blocks = bulk_blocks;
        // A batch must not cross a section, as all its blocks use one key. With N = 16, section
        // 4096 and 4064 bytes used, left is 2, so four blocks become two and the next pass
        // re-keys.
        if (c.section != 0) {
            const size_t left = (c.section - c.section_used) / N;
            if (blocks > left)
                blocks = left;
        }
        for (size_t b = 0; b < blocks; ++b) {
            std::memcpy(stream + N * b, c.counter, N);
            increment_be(c.counter);
        }
        c.key.encrypt_blocks(stream, stream, blocks);
        detail::xor_bytes(out, in, stream, N * blocks);
        c.section_used += N * blocks;
        in += N * blocks;
        out += N * blocks;
        len -= N * blocks;
    }
    // The unused gamma stays for the next call: after a 5-byte tail gamma_used is 5, and the next
    // update starts at gamma[5].
    if (len > 0) {
        next_gamma<Ctx, N>(c);
        c.gamma_used = 0;
        while (len > 0) {
            *out++ = *in++ ^ c.gamma[c.gamma_used++];
            --len;
        }
    }
}

} // namespace

void kuznyechik_acpkm(uint8_t key[32])
{
    kuznyechik_key k;
    k.set(key);
    // Overwriting key here is fine because the schedule in k was already built from it.
    for (int i = 0; i < 32; i += 16)
        k.encrypt_block(acpkm_constant.d + i, key + i);
    detail::wipe(&k, sizeof k);
}

void magma_acpkm(uint8_t key[32])
{
    magma_key k;
    k.set(key);
    for (int i = 0; i < 32; i += 8)
        k.encrypt_block(acpkm_constant.d + i, key + i);
    detail::wipe(&k, sizeof k);
}

void kuznyechik_ctr::init(const uint8_t k[32], const uint8_t iv[8], size_t section_size)
{
    key.set(k);
    std::memcpy(counter, iv, 8);
    std::memset(counter + 8, 0, 8);
    // Marks gamma as empty, so the first update generates keystream instead of reading
    // uninitialized bytes.
    gamma_used = 16;
    section = section_size;
    section_used = 0;
}

void kuznyechik_ctr::update(const uint8_t* in, uint8_t* out, size_t len)
{
    ctr_update<kuznyechik_ctr, 16>(*this, in, out, len);
}

void magma_ctr::init(const uint8_t k[32], const uint8_t iv[4], size_t section_size)
{
    key.set(k);
    std::memcpy(counter, iv, 4);
    std::memset(counter + 4, 0, 4);
    gamma_used = 8;
    section = section_size;
    section_used = 0;
}

void magma_ctr::update(const uint8_t* in, uint8_t* out, size_t len)
{
    ctr_update<magma_ctr, 8>(*this, in, out, len);
}

} // namespace gostcrypto
