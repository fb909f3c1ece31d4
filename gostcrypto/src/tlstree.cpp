// TLSTREE: K_i = KDF3(KDF2(KDF1(K_root, STR8(i & C1)), STR8(i & C2)), STR8(i & C3))
// with KDFj(K, D) = KDF_GOSTR3411_2012_256(K, "levelj", D).
#include "gostcrypto/tlstree.h"

#include <cstring>

#include "bytes.h"
#include "gostcrypto/streebog.h"

namespace gostcrypto {

namespace {

// Each mask keeps all bits of the one before it and adds lower ones. The last clears 6 bits here
// and 12 for Magma, so the final key serves 64 or 4096 consecutive sequence numbers.
const uint64_t kuznyechik_c[3] = {0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFF80000ULL, 0xFFFFFFFFFFFFFFC0ULL};
const uint64_t magma_c[3] = {0xFFFFFFC000000000ULL, 0xFFFFFFFFFE000000ULL, 0xFFFFFFFFFFFFF000ULL};

void derive_level(const uint8_t in[32], int level, uint64_t masked, uint8_t out[32])
{
    const uint8_t label[6] = {'l', 'e', 'v', 'e', 'l', uint8_t('1' + level)};
    uint8_t seed[8];
    detail::store64_be(seed, masked);
    kdf_gostr3411_2012_256(in, label, sizeof label, seed, sizeof seed, out);
}

} // namespace

void tlstree::init(tlstree_suite suite, const uint8_t root_key[32])
{
    std::memcpy(c, suite == tlstree_suite::kuznyechik ? kuznyechik_c : magma_c, sizeof c);
    std::memcpy(root, root_key, 32);
    valid = false;
}

const uint8_t* tlstree::key(uint64_t seq)
{
    int from = 0;
    if (valid) {
        from = 3;
        // Finds the first level whose masked number changed; it and the levels below are derived
        // again, since each is keyed by its parent. Going from 63 to 64 with the Kuznyechik masks
        // redoes the last level alone.
        for (int j = 0; j < 3; ++j) {
            if ((seq & c[j]) != masked[j]) {
                from = j;
                break;
            }
        }
    }
    for (int j = from; j < 3; ++j) {
        masked[j] = seq & c[j];
        derive_level(j == 0 ? root : level[j - 1], j, masked[j], level[j]);
    }
    valid = true;
    // Points into this object, so a later call may overwrite the key.
    return level[2];
}

void tls_record_iv(const uint8_t* base, size_t iv_len, uint64_t seq, uint8_t* out)
{
    unsigned carry = 0;
    // Big-endian addition modulo 256^iv_len: a last byte of 0xff plus 1 gives 0x00 and carries 1
    // leftwards.
    for (size_t i = iv_len; i-- > 0;) {
        unsigned sum = unsigned(base[i]) + unsigned(seq & 0xff) + carry;
        out[i] = uint8_t(sum);
        carry = sum >> 8;
        seq >>= 8;
    }
}

} // namespace gostcrypto
