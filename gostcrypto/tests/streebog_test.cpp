// Streebog examples of RFC 6986 (section 10; the RFC prints the message and
// the digests as big-endian numbers, here they are in byte order) and the
// HMAC and KDF examples of RFC 7836 (appendix A.1).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gostcrypto/streebog.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::unhex;

namespace {

// The digests are lower-case hex and are compared as text with what hex() returns, so a new case
// must be written the same way.
struct hash_case {
    const char* name;
    std::vector<uint8_t> message;
    const char* h256;
    const char* h512;
};

std::vector<hash_case> cases() {
    // 63 bytes stop one short of Streebog's 64-byte block, while the 72 bytes of the second
    // message fill one block and leave 8 bytes over.
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    return {
        {"M1 (63 bytes)", std::vector<uint8_t>(m1.begin(), m1.end()),
         "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500",
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
         "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
        {"M2 (72 bytes)",
         unhex("d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0"
               "e5ebe0ece820ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb"),
         "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50",
         "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376"
         "035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28"},
    };
}

// The digest length in bytes, 32 or 64, picks the variant. The buffer is sized for the longer one,
// and only the first `bytes` of it are turned into hex.
std::string digest(unsigned bytes, const std::vector<uint8_t>& m, size_t piece) {
    streebog s;
    s.init(bytes);
    for (size_t off = 0; off < m.size(); off += piece)
        s.update(m.data() + off, std::min(piece, m.size() - off));
    uint8_t out[64];
    s.final(out);
    return hex(out, bytes);
}

}  // namespace

TEST(Streebog, MatchesRfc6986Examples) {
    for (const auto& c : cases()) {
        // 1000 exceeds both messages and gives a single call. 13 divides neither length, leaving
        // last pieces of 11 and 7 bytes, and 64 hands over the second message as one exact block
        // and a tail.
        for (size_t piece : {size_t(1000), size_t(1), size_t(13), size_t(64)}) {
            EXPECT_EQ(digest(32, c.message, piece), c.h256) << c.name << ", pieces of " << piece;
            EXPECT_EQ(digest(64, c.message, piece), c.h512) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(HmacStreebog256, MatchesRfc7836Example) {
    auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // This is the input the KDF test below builds from its parts: 01, the label 26bdb878, 00, the
    // seed af21434145656378 and 0100.
    auto data = unhex("0126bdb87800af214341456563780100");
    hmac_streebog256 h;
    h.init(key.data(), key.size());
    h.update(data.data(), data.size());
    uint8_t out[32];
    h.final(out);
    EXPECT_EQ(hex(out, 32), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
}

TEST(KdfGostr34112012256, MatchesRfc7836Example) {
    auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto label = unhex("26bdb878"), seed = unhex("af21434145656378");
    uint8_t out[32];
    kdf_gostr3411_2012_256(key.data(), label.data(), label.size(), seed.data(), seed.size(), out);
    // The key is the same as in the HMAC test and the KDF is one HMAC over that assembled input,
    // so both tests expect the same value.
    EXPECT_EQ(hex(out, 32), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
}
