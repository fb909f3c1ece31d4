// Magma: the GOST 28147-89 network with the param-Z S-boxes, big-endian.
#include "gostcrypto/magma.h"

#include <utility>

#include "bytes.h"
#include "feistel64.h"

namespace gostcrypto {

using detail::load32_be;
using detail::store32_be;

namespace {
const gost28147_tables& magma_tables()
{
    return gost28147_tables_of(gost28147_param::tc26_z);
}
} // namespace

// The key words are read big-endian, unlike gost28147_key::set(), which reads them little-endian;
// the network underneath is the same.
void magma_key::set(const uint8_t key[32])
{
    for (int i = 0; i < 8; ++i)
        k[i] = load32_be(key + 4 * i);
    magma_tables(); // build the tables outside the hot path
}

void magma_key::encrypt_block(const uint8_t in[8], uint8_t out[8]) const
{
    // a0 is the right half, bytes 4 to 7. The network ends without a swap, so storing a0 first
    // puts the halves in their final order.
    uint32_t a0 = load32_be(in + 4), a1 = load32_be(in);
    detail::feistel_encrypt(magma_tables(), k, a0, a1);
    store32_be(out, a0);
    store32_be(out + 4, a1);
}

void magma_key::encrypt_blocks(const uint8_t* in, uint8_t* out, size_t n) const
{
    constexpr int lanes = 4;
    const gost28147_tables& t = magma_tables();
    // Groups of four go through the network together, then up to three leftover blocks go singly.
    // Each group is loaded in full before it is stored, so working in place is possible.
    for (; n >= lanes; n -= lanes, in += 8 * lanes, out += 8 * lanes) {
        uint32_t a0[lanes], a1[lanes];
        for (int w = 0; w < lanes; ++w) {
            a0[w] = load32_be(in + 8 * w + 4);
            a1[w] = load32_be(in + 8 * w);
        }
        detail::feistel_encrypt4(t, k, a0, a1);
        for (int w = 0; w < lanes; ++w) {
            store32_be(out + 8 * w, a0[w]);
            store32_be(out + 8 * w + 4, a1[w]);
        }
    }
    for (; n > 0; --n, in += 8, out += 8)
        encrypt_block(in, out);
}

void magma_key::chain_blocks(uint8_t state[8], const uint8_t* in, size_t n) const
{
    const gost28147_tables& t = magma_tables();
    uint32_t a0 = load32_be(state + 4), a1 = load32_be(state);
    for (; n > 0; --n, in += 8) {
        a0 ^= load32_be(in + 4);
        a1 ^= load32_be(in);
        detail::feistel_encrypt(t, k, a0, a1);
        // No final swap inside the network: the output's halves are (a1, a0) in block order.
        std::swap(a0, a1);
    }
    // After the swap a1 is the left half again, so it goes out first here, while encrypt_block()
    // stores a0 first. With n = 0 the state is written back unchanged.
    store32_be(state, a1);
    store32_be(state + 4, a0);
}

void magma_chain_and_encrypt(const magma_key& mac, uint8_t state[8], const uint8_t* mac_in, const magma_key& ctr,
                             const uint8_t* ctr_in, uint8_t* ctr_out, size_t n)
{
    const gost28147_tables& t = magma_tables();
    uint32_t a0 = load32_be(state + 4), a1 = load32_be(state);
    for (; n > 0; --n, mac_in += 8, ctr_in += 8, ctr_out += 8) {
        a0 ^= load32_be(mac_in + 4);
        a1 ^= load32_be(mac_in);
        uint32_t c0 = load32_be(ctr_in + 4), c1 = load32_be(ctr_in);
        detail::feistel_encrypt2(t, mac.k, a0, a1, ctr.k, c0, c1);
        std::swap(a0, a1);
        // The counter halves are loaded afresh for each block and not carried over, so they need
        // no swap: storing c0 first does the same job.
        store32_be(ctr_out, c0);
        store32_be(ctr_out + 4, c1);
    }
    store32_be(state, a1);
    store32_be(state + 4, a0);
}

void magma_key::decrypt_block(const uint8_t in[8], uint8_t out[8]) const
{
    // Same byte layout as encrypt_block(); only the network call differs.
    uint32_t a0 = load32_be(in + 4), a1 = load32_be(in);
    detail::feistel_decrypt(magma_tables(), k, a0, a1);
    store32_be(out, a0);
    store32_be(out + 4, a1);
}

} // namespace gostcrypto
