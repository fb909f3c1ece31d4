// The stream modes give the same output however a long message is cut into
// calls: the bulk paths (several blocks at once) and the block-at-a-time
// paths must agree across key meshing and ACPKM section boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/omac.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;

namespace {

// 9233 bytes cross nine 1024-byte boundaries and end one byte into a block, for 8-byte and 16-byte
// blocks alike.
const size_t total = 9 * 1024 + 17;
// Most sizes lie one byte either side of 32, 1024 and 4096, so calls start and end off the block
// edges. Pieces of 4097, for instance, give calls of 4097, 4097 and 1039 bytes.
const size_t pieces[] = {1, 3, 8, 31, 33, 1023, 1025, 4095, 4097};

// The bytes follow a fixed pattern (7, 138, 13, ...) that repeats only after 256, because 131 is
// odd.
std::vector<uint8_t> message()
{
    std::vector<uint8_t> m(total);
    for (size_t i = 0; i < total; ++i)
        m[i] = uint8_t(i * 131 + 7);
    return m;
}

// Works on a copy, so the caller's context stays at its starting state and can serve for the next
// piece size.
template <class Ctx>
std::string run(const Ctx& fresh, const std::vector<uint8_t>& m, size_t piece)
{
    Ctx c = fresh;
    std::vector<uint8_t> out(m.size());
    for (size_t off = 0; off < m.size(); off += piece) {
        size_t n = std::min(piece, m.size() - off);
        c.update(m.data() + off, out.data() + off, n);
    }
    return hex(out);
}

// The single call over the whole message is the yardstick. This proves that the splits agree with
// each other, not that the output is right.
template <class Ctx>
void expect_split_invariant(const Ctx& fresh)
{
    auto m = message();
    const std::string whole = run(fresh, m, total);
    for (size_t piece : pieces)
        EXPECT_EQ(run(fresh, m, piece), whole) << "pieces of " << piece;
}

// mac_len may be at most 16, the size of the local tag buffer.
template <class Mac>
void expect_mac_split_invariant(const Mac& fresh, size_t mac_len)
{
    auto m = message();
    auto mac_of = [&](size_t piece) {
        Mac c = fresh;
        for (size_t off = 0; off < m.size(); off += piece)
            c.update(m.data() + off, std::min(piece, m.size() - off));
        uint8_t out[16];
        c.final(out, mac_len);
        return hex(out, mac_len);
    };
    const std::string whole = mac_of(total);
    for (size_t piece : pieces)
        EXPECT_EQ(mac_of(piece), whole) << "pieces of " << piece;
}

const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t iv[8] = {0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7};

} // namespace

TEST(StreamSplit, Gost28147CntWithAndWithoutMeshing)
{
    for (bool meshing : {true, false}) {
        gost28147_cnt c;
        c.init(key, iv, meshing);
        expect_split_invariant(c);
    }
}

TEST(StreamSplit, KuznyechikCtrAcrossSections)
{
    // Sections of 32 bytes hold two blocks, so the message passes 288 section boundaries and one
    // bulk call has to cross many of them.
    for (size_t section : {size_t(0), size_t(32), kuznyechik_tls_section}) {
        kuznyechik_ctr c;
        c.init(key, iv, section);
        expect_split_invariant(c);
    }
}

TEST(StreamSplit, MagmaCtrAcrossSections)
{
    // With 16-byte sections the last of the 9233 bytes is alone in a new section, since 577 * 16 =
    // 9232.
    for (size_t section : {size_t(0), size_t(16), magma_tls_section}) {
        magma_ctr c;
        c.init(key, iv, section);
        expect_split_invariant(c);
    }
}

TEST(StreamSplit, MacsAcrossMeshingAndBlockEdges)
{
    gost28147_imit g;
    g.init(key, true);
    expect_mac_split_invariant(g, 4);
    kuznyechik_omac k;
    k.init(key);
    expect_mac_split_invariant(k, 16);
    magma_omac mg;
    mg.init(key);
    expect_mac_split_invariant(mg, 8);
}
