// Block cipher facts beyond the vector tables: the Kuznyechik key schedule
// (RFC 7801) and 28147 param Z as Magma in the other byte order.
#include <gtest/gtest.h>

#include <algorithm>

#include "gostcrypto/gost28147.h"
#include "gostcrypto/kuznyechik.h"
#include "gostcrypto/magma.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::unhex;

TEST(Kuznyechik, KeyScheduleMatchesTheStandardRoundKeys)
{
    auto key = unhex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
    kuznyechik_key k;
    k.set(key.data());
    // K_3 and K_10 as printed in the standard's example.
    uint8_t rk[16];
    auto round_key = [&](int i) {
        for (int b = 0; b < 8; ++b)
            rk[b] = uint8_t(k.rk[i][0] >> (8 * b));
        for (int b = 0; b < 8; ++b)
            rk[8 + b] = uint8_t(k.rk[i][1] >> (8 * b));
        return hex(rk, 16);
    };
    EXPECT_EQ(round_key(2), "db31485315694343228d6aef8cc78c44");
    EXPECT_EQ(round_key(9), "72e9dd7416bcf45b755dbaa88e4a4043");
}

// Magma is GOST 28147-89 with the param-Z S-boxes read in the opposite byte
// order: the 28147 key words are Magma's key words byte-reversed, and the
// block is reversed as a whole.
TEST(Gost28147, ParamZBlockIsMagmaInLittleEndianOrder)
{
    auto mkey = unhex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    uint8_t key[32];
    for (int w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b)
            key[4 * w + b] = mkey[4 * w + 3 - b];
    auto mpt = unhex("fedcba9876543210");
    uint8_t pt[8];
    std::reverse_copy(mpt.begin(), mpt.end(), pt);
    gost28147_key k;
    k.set(key, gost28147_param::tc26_z);
    uint8_t ct[8], back[8];
    k.encrypt_block(pt, ct);
    std::reverse(ct, ct + 8);
    EXPECT_EQ(hex(ct, 8), "4ee901e5c2d8ca3d");
    std::reverse(ct, ct + 8);
    k.decrypt_block(ct, back);
    EXPECT_EQ(hex(back, 8), hex(pt, 8));
}
