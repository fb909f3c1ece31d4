// CTR and MAC examples of GOST R 34.13-2015 (appendix A; the same key and
// plaintext as RFC 7801 / RFC 8891), fed whole and in odd pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/omac.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::unhex;

namespace {

// The strings are decoded by unhex, which skips anything that is not a hex digit, so the spaces
// between blocks are only for reading.
const char* kuz_key = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
// Four 16-byte blocks, 64 bytes in all. Each row of splits adds up to exactly this length, so it
// can be used as it stands.
const char* kuz_pt =
    "1122334455667700ffeeddccbbaa9988 00112233445566778899aabbcceeff0a"
    "112233445566778899aabbcceeff0a00 2233445566778899aabbcceeff0a0011";
const char* magma_key_hex = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Only 32 bytes, four 8-byte blocks, so the CTR test has to cut the 64-byte splits down.
const char* magma_pt = "92def06b3c130a59 db54c704f8189d20 4a98fb2e67a8024c 8912409b17b57e41";

// Splits of the input, to show the keystream and the MAC carry across calls.
const std::vector<std::vector<size_t>> splits = {{64}, {1, 15, 16, 32}, {7, 9, 13, 35}, {63, 1}};

// Sends all pieces through one context, so the output is right only if unused keystream carries
// over between calls. The split must add up to pt.size(): a larger sum runs past both buffers, a
// smaller one leaves zeros at the end.
template <class Ctx, class Init>
std::string run_ctr(Init init, const std::vector<uint8_t>& pt, const std::vector<size_t>& split) {
    Ctx c;
    init(c);
    std::vector<uint8_t> out(pt.size());
    size_t off = 0;
    for (size_t n : split) {
        c.update(pt.data() + off, out.data() + off, n);
        off += n;
    }
    return hex(out);
}

template <class Ctx>
std::string run_mac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg,
                    const std::vector<size_t>& split, size_t mac_len) {
    Ctx c;
    c.init(key.data());
    size_t off = 0;
    for (size_t n : split) {
        c.update(msg.data() + off, n);
        off += n;
    }
    // Room for the longest MAC, one 16-byte block, so mac_len must not exceed 16.
    uint8_t mac[16];
    c.final(mac, mac_len);
    return hex(mac, mac_len);
}

}  // namespace

TEST(KuznyechikCtr, MatchesTheStandardExample) {
    auto key = unhex(kuz_key), pt = unhex(kuz_pt), iv = unhex("1234567890abcef0");
    for (const auto& split : splits) {
        EXPECT_EQ(run_ctr<kuznyechik_ctr>([&](kuznyechik_ctr& c) { c.init(key.data(), iv.data(), 0); },
                                          pt, split),
                  "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
                  "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73");
    }
}

TEST(MagmaCtr, MatchesTheStandardExample) {
    auto key = unhex(magma_key_hex), pt = unhex(magma_pt), iv = unhex("12345678");
    for (const auto& split : splits) {
        std::vector<size_t> s;
        size_t left = 32;
        for (size_t n : split) {
            // Clips each split to 32 bytes: {7, 9, 13, 35} becomes {7, 9, 13, 3} and {63, 1}
            // becomes {32}. Stopping at zero keeps empty pieces out of the list.
            if (left == 0) break;
            s.push_back(std::min(n, left));
            left -= s.back();
        }
        EXPECT_EQ(run_ctr<magma_ctr>([&](magma_ctr& c) { c.init(key.data(), iv.data(), 0); }, pt, s),
                  "4e98110c97b7b93c3e250d93d6e85d69136d868807b2dbef568eb680ab52a12d");
    }
}

TEST(KuznyechikOmac, MatchesTheStandardExample) {
    auto key = unhex(kuz_key), msg = unhex(kuz_pt);
    for (const auto& split : splits)
        EXPECT_EQ(run_mac<kuznyechik_omac>(key, msg, split, 8), "336f4d296059fbe3");
}

TEST(MagmaOmac, MatchesTheStandardExample) {
    auto key = unhex(magma_key_hex), msg = unhex(magma_pt);
    EXPECT_EQ(run_mac<magma_omac>(key, msg, {32}, 4), "154e7210");
    // 5 + 3 completes the first 8-byte block exactly at a call boundary, with more data to follow.
    // In the next case, 31 + 1, a single byte completes the last block.
    EXPECT_EQ(run_mac<magma_omac>(key, msg, {5, 3, 24}, 4), "154e7210");
    EXPECT_EQ(run_mac<magma_omac>(key, msg, {31, 1}, 4), "154e7210");
}
