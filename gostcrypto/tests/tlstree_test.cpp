// TLSTREE examples of RFC 9189 (appendix A.1.1) and the level cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gostcrypto/tlstree.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::unhex;

namespace {

const char* root_hex = "00112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00";

// The keys are in upper-case hex, so the tests pass them through unhex and hex before comparing.
struct tree_case
{
    uint64_t seq;
    const char* key;
};

// After 0, each pair is the last number before a level changes and the first one after it, at
// 2^12, 2^25 and 2^38. Numbers 0 and 4095 therefore share a key, and 4096 has a new one.
const tree_case magma_cases[] = {
    {0, "19A76ED30F4D6D1F5B7263EC491AD83817C0B57D8A0356127140FB4F7425494D"},
    {4095, "19A76ED30F4D6D1F5B7263EC491AD83817C0B57D8A0356127140FB4F7425494D"},
    {4096, "FB30EE53CFCF89D748FC0C72EF160B8B53CBBBFD031282B026214AB2E07758FF"},
    {33554431, "B85B36DC2282326BC035C572DC93F18D83AA0174F394209A513BB374DC0935AE"},
    {33554432, "0FD7C09EFDF8E81573EECCF86E4B95E3AF7F34DAB1177CFD7DB97B6DA906408A"},
    {274877906943, "480F9972BAF25D4C369A96AF91BCA4553F79D8F0C5618B19FD44CFDC57FA3733"},
    {274877906944, "2528C1C6A8F0927BF2BE27BB78D27F2146D65593B0C7173A06CB9D88DF923265"},
};

// Here the levels change at 2^6, 2^19 and 2^32. The key for 0 equals Magma's because the root is
// the same and the suites differ only in which bits of the number they keep.
const tree_case kuznyechik_cases[] = {
    {0, "19A76ED30F4D6D1F5B7263EC491AD83817C0B57D8A0356127140FB4F7425494D"},
    {63, "19A76ED30F4D6D1F5B7263EC491AD83817C0B57D8A0356127140FB4F7425494D"},
    {64, "AEBE1EF418713BF044B9FCD9E572D437FB38B5D829567A6F7918396D9F4E096B"},
    {524287, "6F18D4003EA2CB30F5FEC193A234F07D7C4394987F50758DE22B220D8A105106"},
    {524288, "E54B16415B3B663E780B062D24F736C4495463C3A891E1FA46F7AE99FFF9F378"},
    {4294967295, "CF600904C71E7B88A49AC8E245774B3DBEEDFB81DE9A0E2F4E46C35607BC2F04"},
    {4294967296, "16180B24645400B836143837D86AAC93952AE3EB8244D5EC2AB02CFF30781138"},
};

// Each call builds its own tree, so no earlier sequence number can influence the result. The key
// is turned into a string while the tree still exists.
std::string fresh_key(tlstree_suite suite, uint64_t seq)
{
    auto root = unhex(root_hex);
    tlstree t;
    t.init(suite, root.data());
    return hex(t.key(seq), 32);
}

} // namespace

TEST(Tlstree, MatchesRfc9189ExamplesFromAFreshTree)
{
    for (const auto& c : magma_cases)
        EXPECT_EQ(fresh_key(tlstree_suite::magma, c.seq), hex(unhex(c.key))) << "magma " << c.seq;
    for (const auto& c : kuznyechik_cases)
        EXPECT_EQ(fresh_key(tlstree_suite::kuznyechik, c.seq), hex(unhex(c.key))) << "kuznyechik " << c.seq;
}

TEST(Tlstree, CachedLevelsGiveTheSameKeysInAnyOrder)
{
    auto root = unhex(root_hex);
    for (auto suite : {tlstree_suite::magma, tlstree_suite::kuznyechik}) {
        // The reference can bind to either table only because both have the same number of
        // entries; the backward loop below relies on that number, 7, too.
        const auto& cases = suite == tlstree_suite::magma ? magma_cases : kuznyechik_cases;
        tlstree t;
        t.init(suite, root.data());
        // Forwards across every level boundary, then backwards, on one tree.
        for (const auto& c : cases)
            EXPECT_EQ(hex(t.key(c.seq), 32), hex(unhex(c.key))) << c.seq;
        // The test comes before the decrement takes effect in the body, so i runs from 6 down to 0
        // without the unsigned index wrapping inside it.
        for (size_t i = 7; i-- > 0;)
            EXPECT_EQ(hex(t.key(cases[i].seq), 32), hex(unhex(cases[i].key))) << cases[i].seq;
    }
    // Consecutive records inside and across the lowest level match fresh derivations.
    tlstree t;
    t.init(tlstree_suite::kuznyechik, root.data());
    // The range crosses the lowest level's boundaries at 64, 128 and 192, and between them the
    // tree is asked for the same key again and again.
    for (uint64_t seq = 60; seq < 200; ++seq)
        ASSERT_EQ(hex(t.key(seq), 32), fresh_key(tlstree_suite::kuznyechik, seq)) << seq;
    // Jumping from 199 to the largest number changes the upper levels as well, so nothing cached
    // for them may be reused.
    EXPECT_EQ(hex(t.key(UINT64_MAX), 32), fresh_key(tlstree_suite::kuznyechik, UINT64_MAX));
}

TEST(TlsRecordIv, AddsTheSequenceNumberModuloTheIvSize)
{
    struct iv_case
    {
        const char* base;
        uint64_t seq;
        const char* expected;
    } cases[] = {
        {"0000000000000000", 0, "0000000000000000"}, {"0000000000000000", 2, "0000000000000002"},
        {"00000000000000ff", 1, "0000000000000100"}, {"fffffffffffffffe", 3, "0000000000000001"},
        {"12345678", 0x100000001ULL, "12345679"},    {"ffffffff", 1, "00000000"},
    };
    // The IV size follows from the hex text. For a 4-byte IV only the low 32 bits of the number
    // count: 0x100000001 adds 1 and gives 12345679, and ffffffff + 1 wraps to 00000000 with the
    // carry dropped.
    for (const auto& c : cases) {
        auto base = unhex(c.base);
        std::vector<uint8_t> out(base.size());
        tls_record_iv(base.data(), base.size(), c.seq, out.data());
        EXPECT_EQ(hex(out), c.expected) << c.base << " + " << c.seq;
    }
}
