// The fused record sealing against the ordinary path (OMAC, then CTR-ACPKM
// over fragment || MAC) for every length class: short records, block and
// section edges, full records; in place and into another buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/omac.h"
#include "gostcrypto/record_seal.h"
#include "record_bytes.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::random_bytes;
using gostcrypto_test::record_header;
using bytes = std::vector<uint8_t>;

namespace {

// The expected record is built from separate contexts: the MAC covers the header and then the
// fragment, and the cipher covers the fragment and the MAC but not the header. The result is B
// bytes longer than the fragment, so 200 bytes with B = 16 give 216.
template <class Omac, class Ctr, size_t B>
bytes seal_reference(const bytes& mac_key, const bytes& enc_key, const bytes& iv, const bytes& header,
                     const bytes& fragment, size_t section)
{
    Omac m;
    m.init(mac_key.data());
    m.update(header.data(), header.size());
    m.update(fragment.data(), fragment.size());
    bytes plain = fragment;
    // The resize comes before final because it may move the buffer; the MAC is then written
    // straight behind the fragment. An empty fragment still leaves B bytes to encrypt.
    plain.resize(fragment.size() + B);
    m.final(plain.data() + fragment.size(), B);
    Ctr c;
    c.init(enc_key.data(), iv.data(), section);
    bytes out(plain.size());
    c.update(plain.data(), out.data(), plain.size());
    return out;
}

// Yields 405 lengths: 201 short ones, 40 around each of five edges, and four more. They are not in
// ascending order, which matters to the tests that carry state from one record to the next.
std::vector<size_t> lengths()
{
    std::vector<size_t> v;
    for (size_t n = 0; n <= 200; ++n)
        v.push_back(n);
    // Each edge gets the lengths from edge - 20 to edge + 19, for example 1004 to 1043 around
    // 1024. The margin exceeds the longest MAC, 16 bytes, so both the fragment and the fragment
    // with its MAC cross the edge.
    for (size_t edge : {1024, 2048, 4096, 8192, 16384})
        for (size_t d = 0; d < 40; ++d)
            v.push_back(edge - 20 + d);
    // With a 16-byte MAC, 16368 fills 16384 bytes exactly. The loop above already yields it (d =
    // 4), so it is run twice, each time with fresh random data.
    for (size_t n : {1000, 3000, 9009, 16368})
        v.push_back(n);
    return v;
}

// Omac, Ctr and B must be named by the caller, while Seal is deduced from the argument. Each
// length gets fresh keys, IV, header and fragment, and both seal calls are held against one
// reference.
template <class Omac, class Ctr, size_t B, class Seal>
void check_suite(const char* name, size_t iv_len, size_t section, Seal seal)
{
    // A fixed seed starts the same generator sequence on each run. The declarators below are
    // initialised left to right, so reordering them changes which bytes become keys and which
    // become data.
    std::mt19937 rng(2024);
    for (size_t len : lengths()) {
        const bytes mac_key = random_bytes(rng, 32), enc_key = random_bytes(rng, 32);
        const bytes iv = random_bytes(rng, iv_len), fragment = random_bytes(rng, len);
        const bytes header = record_header(rng, len);
        const bytes expected = seal_reference<Omac, Ctr, B>(mac_key, enc_key, iv, header, fragment, section);

        bytes out(len + B);
        seal(mac_key.data(), enc_key.data(), iv.data(), header.data(), fragment.data(), out.data(), len);
        ASSERT_EQ(hex(out), hex(expected)) << name << ", " << len << " bytes into another buffer";

        // The sealed record outgrows its input, so the buffer needs B spare bytes before the call.
        // The MAC must be taken over the plaintext even though the ciphertext overwrites it here.
        bytes in_place = fragment;
        in_place.resize(len + B);
        seal(mac_key.data(), enc_key.data(), iv.data(), header.data(), in_place.data(), in_place.data(), len);
        ASSERT_EQ(hex(in_place), hex(expected)) << name << ", " << len << " bytes in place";
    }
}

} // namespace

TEST(RecordSeal, KuznyechikMatchesOmacThenCtrAcpkm)
{
    // The IV is half a block in both suites: 8 bytes for the 16-byte block here, 4 for the 8-byte
    // block of Magma. B is the full block, so the MAC is not truncated.
    check_suite<kuznyechik_omac, kuznyechik_ctr, 16>("kuznyechik", 8, kuznyechik_tls_section, kuznyechik_seal_record);
}

TEST(RecordSeal, MagmaMatchesOmacThenCtrAcpkm)
{
    check_suite<magma_omac, magma_ctr, 8>("magma", 4, magma_tls_section, magma_seal_record);
}

// The MAC-and-keystream form libssl's separate calls need: the MAC left as two
// updates leave it (checked by finishing it, and by feeding it further), the
// keystream that of CTR-ACPKM over zeros, for the suites' section sizes and a
// smaller one, and for a MAC that had already been fed (the ordinary path).
template <class Omac, class Ctr, size_t B, class Absorb>
void check_absorb(const char* name, size_t iv_len, std::initializer_list<size_t> sections, Absorb absorb)
{
    std::mt19937 rng(4242);
    for (size_t section : sections) {
        for (size_t len : lengths()) {
            for (bool fed : {false, true}) {
                const bytes mac_key = random_bytes(rng, 32), enc_key = random_bytes(rng, 32);
                // The absorb call takes no header length, so the header has to be the 13 bytes
                // that the reference MAC is fed below.
                const bytes iv = random_bytes(rng, iv_len), fragment = random_bytes(rng, len),
                            header = random_bytes(rng, 13), more = random_bytes(rng, 5);
                Omac ref, m;
                ref.init(mac_key.data());
                m.init(mac_key.data());
                // Five bytes are less than a block of either cipher, so the header starts in the
                // middle of a block. With Magma, 5 + 13 = 18 bytes leave two bytes over when the
                // fragment begins.
                if (fed) {
                    ref.update(more.data(), more.size());
                    m.update(more.data(), more.size());
                }
                ref.update(header.data(), header.size());
                ref.update(fragment.data(), len);
                // The reference buffer must start as zeros, since encrypting zeros yields the bare
                // keystream. The other is filled with 0xA5 so that a byte the call fails to write
                // shows up instead of passing for a zeroed one.
                bytes expected_stream(len + B), stream(len + B, 0xA5);
                Ctr c;
                c.init(enc_key.data(), iv.data(), section);
                c.update(expected_stream.data(), expected_stream.data(), len + B);

                absorb(m, enc_key.data(), iv.data(), section, header.data(), fragment.data(), len, stream.data());
                ASSERT_EQ(hex(stream), hex(expected_stream))
                    << name << ", section " << section << ", " << len << " bytes, fed " << fed;
                // The copies are taken before final, so the second comparison continues from the
                // state absorb left and not from a finished context.
                Omac ref_more = ref, m_more = m;
                uint8_t a[B], b[B];
                ref.final(a, B);
                m.final(b, B);
                ASSERT_EQ(hex(b, B), hex(a, B)) << name << ", section " << section << ", " << len << " bytes";
                // Going on with five bytes checks that the state can still be fed, including
                // whatever partial block the fragment left behind.
                ref_more.update(more.data(), more.size());
                m_more.update(more.data(), more.size());
                ref_more.final(a, B);
                m_more.final(b, B);
                ASSERT_EQ(hex(b, B), hex(a, B)) << name << ", fed after, " << len << " bytes";
            }
        }
    }
}

TEST(RecordSeal, KuznyechikAbsorbLeavesTheMacAndGivesTheKeystream)
{
    // A section of 256 bytes is 16 blocks. The short lengths stay inside it, as 200 + 16 = 216, so
    // only the longer ones change section.
    check_absorb<kuznyechik_omac, kuznyechik_ctr, 16>("kuznyechik", 8, {kuznyechik_tls_section, 256},
                                                      kuznyechik_absorb_record);
}

TEST(RecordSeal, MagmaAbsorbLeavesTheMacAndGivesTheKeystream)
{
    // A section of 64 bytes is eight blocks, so even the short lengths cross it: 200 + 8 = 208
    // bytes pass the boundaries at 64, 128 and 192.
    check_absorb<magma_omac, magma_ctr, 8>("magma", 4, {magma_tls_section, 64}, magma_absorb_record);
}

// The 28147 suite's counter mode runs across records: a connection's records
// of every length class one after another, against IMIT then CNT, with and
// without key meshing, in place and not.
TEST(RecordSeal, Gost28147MatchesImitThenCntAcrossRecords)
{
    std::mt19937 rng(99);
    const bytes mac_key = random_bytes(rng, 32), enc_key = random_bytes(rng, 32), iv = random_bytes(rng, 8);
    for (bool meshing : {true, false}) {
        for (bool in_place : {false, true}) {
            // These two contexts are keyed once and never fed; each record works on a copy, so its
            // MAC starts from the same state.
            gost28147_imit keyed_ref, keyed;
            keyed_ref.init(mac_key.data(), meshing);
            keyed.init(mac_key.data(), meshing);
            // Both counters are set up once per combination and then run on through all lengths.
            // Records of 0, 1 and 2 bytes take 4, 5 and 6 bytes of gamma, so the next ones start
            // at offsets 4, 9 and 15. Initialising them inside the loop would lose these offsets.
            gost28147_cnt cnt_ref, cnt;
            cnt_ref.init(enc_key.data(), iv.data(), meshing);
            cnt.init(enc_key.data(), iv.data(), meshing);
            uint64_t seq = 0;
            for (size_t len : lengths()) {
                const bytes fragment = random_bytes(rng, len);
                const bytes header = record_header(rng, len);

                gost28147_imit mac_ref = keyed_ref; // the record layer MACs a copy of the keyed context
                mac_ref.update(header.data(), header.size());
                mac_ref.update(fragment.data(), len);
                bytes plain = fragment;
                plain.resize(len + 4);
                mac_ref.final(plain.data() + len, 4);
                bytes expected(len + 4);
                cnt_ref.update(plain.data(), expected.data(), len + 4);

                gost28147_imit mac = keyed;
                bytes out(len + 4), buffer = fragment;
                buffer.resize(len + 4);
                // The call advances cnt by len + 4 bytes, just as the reference update does. If
                // the two ever moved by different amounts, the following records would differ as
                // well.
                gost28147_seal_record(mac, cnt, header.data(), in_place ? buffer.data() : fragment.data(),
                                      in_place ? buffer.data() : out.data(), len);
                ASSERT_EQ(hex(in_place ? buffer : out), hex(expected))
                    << "record " << seq << ", " << len << " bytes, meshing " << meshing << ", in place " << in_place;
                // The number only labels a failure; it does not enter the header.
                ++seq;
            }
        }
    }
}

// libssl's MAC of the 28147 suite runs across the records of a direction, and so does the counter
// mode: every length class one after another, so that both meet every block offset and meshing
// point, against update(header), update(fragment) and the plain gamma.
TEST(RecordSeal, Gost28147AbsorbRunsAcrossRecordsLikeItsTwoHalves)
{
    std::mt19937 rng(5);
    const bytes mac_key = random_bytes(rng, 32), enc_key = random_bytes(rng, 32), iv = random_bytes(rng, 8);
    for (bool meshing : {true, false}) {
        // Unlike in the test above, the MAC contexts themselves are fed record after record, so
        // each tag depends on all the records before it.
        gost28147_imit mac_ref, mac;
        mac_ref.init(mac_key.data(), meshing);
        mac.init(mac_key.data(), meshing);
        gost28147_cnt cnt_ref, cnt;
        cnt_ref.init(enc_key.data(), iv.data(), meshing);
        cnt.init(enc_key.data(), iv.data(), meshing);
        size_t record = 0;
        for (size_t len : lengths()) {
            const bytes fragment = random_bytes(rng, len);
            const bytes header = record_header(rng, len);

            mac_ref.update(header.data(), header.size());
            mac_ref.update(fragment.data(), len);
            // The zeros turn into the gamma in place. Four bytes beyond the fragment are needed
            // because the tag is encrypted too.
            bytes expected(len + 4);
            cnt_ref.update(expected.data(), expected.data(), len + 4);

            bytes keystream(len + 4);
            gost28147_absorb_record(mac, cnt, header.data(), fragment.data(), len, keystream.data());
            ASSERT_EQ(hex(keystream), hex(expected))
                << "record " << record << ", " << len << " bytes, meshing " << meshing;
            gost28147_imit tag_ref = mac_ref, tag = mac; // libssl finals a copy
            uint8_t t1[4], t2[4];
            tag_ref.final(t1, 4);
            tag.final(t2, 4);
            ASSERT_EQ(hex(t2, 4), hex(t1, 4)) << "record " << record << ", " << len << " bytes, meshing " << meshing;
            ++record;
        }
    }
}

// The chain-and-encrypt kernels against the chain and the block cipher alone.
TEST(RecordSeal, FusedKernelsEqualTheirTwoHalves)
{
    // Both buffers hold 592 bytes, which is 37 blocks of 16 or 74 blocks of 8, so they serve both
    // ciphers.
    std::mt19937 rng(7);
    const bytes k1 = random_bytes(rng, 32), k2 = random_bytes(rng, 32), data = random_bytes(rng, 16 * 37),
                blocks = random_bytes(rng, 16 * 37);
    {
        kuznyechik_key mac, enc;
        mac.set(k1.data());
        enc.set(k2.data());
        // The chain states start equal but not zero, so a kernel that ignored the incoming state
        // would give a different result.
        uint8_t s1[16] = {1}, s2[16] = {1};
        bytes fused(blocks.size()), alone(blocks.size());
        // 37 is prime, so a kernel working on groups of 2 to 36 blocks must also handle a
        // remainder.
        kuznyechik_chain_and_encrypt(mac, s1, data.data(), enc, blocks.data(), fused.data(), 37);
        mac.chain_blocks(s2, data.data(), 37);
        enc.encrypt_blocks(blocks.data(), alone.data(), 37);
        EXPECT_EQ(hex(s1, 16), hex(s2, 16));
        EXPECT_EQ(hex(fused), hex(alone));
    }
    {
        magma_key mac, enc;
        mac.set(k1.data());
        enc.set(k2.data());
        uint8_t s1[8] = {1}, s2[8] = {1};
        bytes fused(8 * 74), alone(8 * 74);
        // 74 blocks leave a remainder of 2 for groups of 4 or 8, and of 10 for groups of 16.
        magma_chain_and_encrypt(mac, s1, data.data(), enc, blocks.data(), fused.data(), 74);
        mac.chain_blocks(s2, data.data(), 74);
        enc.encrypt_blocks(blocks.data(), alone.data(), 74);
        EXPECT_EQ(hex(s1, 8), hex(s2, 8));
        EXPECT_EQ(hex(fused), hex(alone));
    }
}
