// CTR-ACPKM examples of RFC 8645 (appendix A): small sections so that the
// key changes several times within the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gostcrypto/ctr_acpkm.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::unhex;

namespace {

const char* key_hex = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
// 112 bytes: seven Kuznyechik blocks or fourteen Magma blocks.
const char* plaintext =
    "11 22 33 44 55 66 77 00 FF EE DD CC BB AA 99 88"
    "00 11 22 33 44 55 66 77 88 99 AA BB CC EE FF 0A"
    "11 22 33 44 55 66 77 88 99 AA BB CC EE FF 0A 00"
    "22 33 44 55 66 77 88 99 AA BB CC EE FF 0A 00 11"
    "33 44 55 66 77 88 99 AA BB CC EE FF 0A 00 11 22"
    "44 55 66 77 88 99 AA BB CC EE FF 0A 00 11 22 33"
    "55 66 77 88 99 AA BB CC EE FF 0A 00 11 22 33 44";

// The context is taken by value, so each call starts from the caller's freshly initialised stream
// and one init serves all piece sizes. The last piece is cut to what is left.
template <class Ctx>
std::string encrypt_in_pieces(Ctx c, std::vector<uint8_t> data, size_t piece) {
    std::vector<uint8_t> out(data.size());
    for (size_t off = 0; off < data.size(); off += piece) {
        size_t n = std::min(piece, data.size() - off);
        c.update(data.data() + off, out.data() + off, n);
    }
    return hex(out);
}

}  // namespace

TEST(KuznyechikCtrAcpkm, MatchesRfc8645WithTwoBlockSections) {
    auto key = unhex(key_hex), pt = unhex(plaintext), iv = unhex("1234567890abcef0");
    kuznyechik_ctr c;
    // Sections of 32 bytes hold two 16-byte blocks, so the 112 bytes span three and a half
    // sections and the key changes three times.
    c.init(key.data(), iv.data(), 32);
    // Decoding and encoding again gives the expected bytes the same spelling as the helper's
    // result.
    const std::string expected = hex(unhex(
        "F1 95 D8 BE C1 0E D1 DB D5 7B 5F A2 40 BD A1 B8"
        "85 EE E7 33 F6 A1 3E 5D F3 3C E4 B3 3C 45 DE E4"
        "4B CE EB 8F 64 6F 4C 55 00 17 06 27 5E 85 E8 00"
        "58 7C 4D F5 68 D0 94 39 3E 48 34 AF D0 80 50 46"
        "CF 30 F5 76 86 AE EC E1 1C FC 6C 31 6B 8A 89 6E"
        "DF FD 07 EC 81 36 36 46 0C 4F 3B 74 34 23 16 3E"
        "64 09 A9 C2 82 FA C8 D4 69 D2 21 E7 FB D6 DE 5D"));
    // One call for everything, then single bytes, sizes just beside a block, exactly one section,
    // and one byte more, so that calls end inside blocks and on both sides of a key change.
    for (size_t piece : {112, 1, 15, 17, 32, 33})
        EXPECT_EQ(encrypt_in_pieces(c, pt, piece), expected) << "pieces of " << piece;
}

TEST(MagmaCtrAcpkm, MatchesRfc8645WithTwoBlockSections) {
    auto key = unhex(key_hex), pt = unhex(plaintext), iv = unhex("12345678");
    // The Magma example covers the first 56 bytes: seven 8-byte blocks in sections of 16, which
    // again gives three key changes and a half-filled last section.
    pt.resize(56);
    magma_ctr c;
    c.init(key.data(), iv.data(), 16);
    const std::string expected = hex(unhex(
        "2A B8 1D EE EB 1E 4C AB 68 E1 04 C4 BD 6B 94 EA"
        "C7 2C 67 AF 6C 2E 5B 6B 0E AF B6 17 70 F1 B3 2E"
        "A1 AE 71 14 9E ED 13 82 AB D4 67 18 06 72 EC 6F"
        "84 A2 F1 5B 3F CA 72 C1"));
    // 7 and 9 fall either side of the block size, 16 matches the section and 17 drifts across its
    // boundaries.
    for (size_t piece : {56, 1, 7, 9, 16, 17})
        EXPECT_EQ(encrypt_in_pieces(c, pt, piece), expected) << "pieces of " << piece;
}

TEST(MagmaAcpkm, DerivesTheRfc8645SectionKeys) {
    auto key = unhex(key_hex);
    const char* expected[] = {
        "863ea017842c3d372b18a85a28e2317d74befc107720de0c9e8ab974abd00ca0",
        "49a5e2677de555982b8ad5e826652d17eec847bf5b3997a81cf7fe7f1187bd27",
        "3256bf3f97b5667426a9fb1c5eaabe41893ccdd5a868f9b63b0aa90720fa43c4",
    };
    // The key is replaced in place, so entry i is the result of i + 1 chained calls and one wrong
    // step also spoils the later ones.
    for (const char* e : expected) {
        magma_acpkm(key.data());
        EXPECT_EQ(hex(key), e);
    }
}

TEST(KuznyechikAcpkm, DerivesTheRfc8645SectionKeys) {
    auto key = unhex(key_hex);
    // The first derived key is not compared by itself; an error in it would carry into the second,
    // which is checked after two calls.
    kuznyechik_acpkm(key.data());
    kuznyechik_acpkm(key.data());
    EXPECT_EQ(hex(key), "bb3dd5402e999b7a3debb0db45448ec530f07365dfee3aba8415f77ac8f34ce8");
    kuznyechik_acpkm(key.data());
    EXPECT_EQ(hex(key), "23362fd553cad2178299a5b5a2d4722e3bb83c730a8bf57ce2dd004017f8c565");
}
