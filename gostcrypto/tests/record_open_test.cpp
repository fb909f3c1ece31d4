// The fused record opening against the ordinary path (counter mode over
// fragment || MAC, then the MAC over header || plaintext), over the length
// classes where the pipelined keystream and MAC chain meet an edge: short
// records, the fused threshold, block, ACPKM section and key meshing edges,
// full records; in place and into another buffer; from every starting state
// the contexts can be in. Records sealed by the sealing functions open to
// their fragment and MAC.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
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

// Empty when equal, else where they first differ (a whole record in hex says little).
std::string difference(const uint8_t* got, const uint8_t* want, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return "first difference at byte " + std::to_string(i) + " of " + std::to_string(n);
    return "";
}

std::string difference(const bytes& got, const bytes& want)
{
    if (got.size() != want.size())
        return "sizes differ";
    return difference(got.data(), want.data(), got.size());
}

// Fragment lengths from..to, inclusive.
struct length_class
{
    const char* name;
    size_t from, to;
};

// The classes for a suite of block B whose counter mode has ACPKM sections of `section` bytes (0: none).
std::vector<length_class> length_classes(size_t B, size_t section)
{
    std::vector<length_class> v = {
        {"short", 0, 40},
        {"fused threshold", 64 - 2 * B, 64 + 2 * B},
        {"the first fused calls", 64 + 2 * B, 64 + 48 * B},
        {"block edges at 1 KiB", 1024 - B - 1, 1024 + 1},
        {"full record", 16384 - B - 1, 16384 + 1},
        {"full record with expansion", 18432 - 1, 18432},
    };
    if (section != 0) {
        // Fragment || MAC ending on either side of a section edge, the keystream running ahead across it.
        v.push_back({"first section edge", section - 3 * B - 1, section + B + 1});
        v.push_back({"second section edge", 2 * section - 3 * B - 1, 2 * section + B + 1});
    }
    return v;
}

// Where the counter mode and the MAC stand before the record: what each has already been through.
struct start_state
{
    const char* name;
    size_t counter_blocks, counter_bytes, mac_bytes;
};

const start_state start_states[] = {
    {"fresh, as libssl opens a record", 0, 0, 0},
    {"counter mid-section at a block boundary", 5, 0, 0},
    {"counter mid-block", 0, 5, 0},
    {"MAC already fed", 0, 0, 5},
};

template <class Omac, class Ctr, size_t B, class Seal, class Open>
void check_open(const char* suite, size_t iv_len, size_t tls_section, std::vector<size_t> sections, Seal seal,
                Open open)
{
    std::mt19937 rng(2026);
    for (size_t section : sections) {
        for (const length_class& lc : length_classes(B, section)) {
            for (size_t len = lc.from; len <= lc.to; ++len) {
                for (const start_state& st : start_states) {
                    const bytes mac_key = random_bytes(rng, 32), enc_key = random_bytes(rng, 32),
                                iv = random_bytes(rng, iv_len), header = record_header(rng, len),
                                fragment = random_bytes(rng, len), more = random_bytes(rng, section + 2 * B + 3);
                    Omac mac0;
                    mac0.init(mac_key.data());
                    mac0.update(more.data(), st.mac_bytes);
                    Ctr ctr0;
                    ctr0.init(enc_key.data(), iv.data(), section);
                    bytes skip(B * st.counter_blocks + st.counter_bytes);
                    ctr0.update(skip.data(), skip.data(), skip.size());

                    // A record as the sealing function makes it where that applies, else any bytes.
                    const bool sealed = skip.empty() && st.mac_bytes == 0 && section == tls_section;
                    bytes record = random_bytes(rng, len + B);
                    if (sealed)
                        seal(mac_key.data(), enc_key.data(), iv.data(), header.data(), fragment.data(), record.data(),
                             len);

                    Ctr ref_ctr = ctr0;
                    Omac ref_mac = mac0;
                    bytes expected(len + B);
                    ref_ctr.update(record.data(), expected.data(), len + B);
                    ref_mac.update(header.data(), 13);
                    ref_mac.update(expected.data(), len);

                    for (bool in_place : {false, true}) {
                        const std::string where = std::string(suite) + ", section " + std::to_string(section) + ", " +
                                                  lc.name + ", " + std::to_string(len) + " bytes, " + st.name +
                                                  (in_place ? ", in place" : ", into another buffer");
                        Ctr ctr = ctr0;
                        Omac mac = mac0;
                        bytes buffer = record, out(len + B);
                        uint8_t* dst = in_place ? buffer.data() : out.data();
                        open(mac, ctr, header.data(), buffer.data(), dst, len);
                        const bytes opened(dst, dst + len + B);
                        ASSERT_EQ(difference(opened, expected), "") << where;

                        // The MAC state: finished as it is, and fed further first.
                        uint8_t tag[B], ref_tag[B];
                        Omac mac_more = mac, ref_mac_more = ref_mac, ref_copy = ref_mac;
                        mac.final(tag, B);
                        ref_copy.final(ref_tag, B);
                        ASSERT_EQ(hex(tag, B), hex(ref_tag, B)) << where;
                        if (sealed) {
                            ASSERT_EQ(difference(opened.data(), fragment.data(), len), "") << where << ", fragment";
                            ASSERT_EQ(hex(opened.data() + len, B), hex(tag, B)) << where << ", record MAC";
                        }
                        mac_more.update(more.data(), 2 * B + 1);
                        ref_mac_more.update(more.data(), 2 * B + 1);
                        mac_more.final(tag, B);
                        ref_mac_more.final(ref_tag, B);
                        ASSERT_EQ(hex(tag, B), hex(ref_tag, B)) << where << ", MAC fed further";

                        // The counter mode goes on as the reference's does, across the next section edge.
                        Ctr ref_next = ref_ctr;
                        bytes next(more.size()), ref_next_out(more.size());
                        ctr.update(more.data(), next.data(), more.size());
                        ref_next.update(more.data(), ref_next_out.data(), more.size());
                        ASSERT_EQ(difference(next, ref_next_out), "") << where << ", the counter mode after";
                    }
                }
            }
        }
    }
}

} // namespace

TEST(RecordOpen, KuznyechikMatchesCtrAcpkmThenOmac)
{
    check_open<kuznyechik_omac, kuznyechik_ctr, 16>("kuznyechik", 8, kuznyechik_tls_section,
                                                    {kuznyechik_tls_section, 256, 0}, kuznyechik_seal_record,
                                                    kuznyechik_open_record);
}

TEST(RecordOpen, MagmaMatchesCtrAcpkmThenOmac)
{
    check_open<magma_omac, magma_ctr, 8>("magma", 4, magma_tls_section, {magma_tls_section, 64, 0}, magma_seal_record,
                                         magma_open_record);
}

namespace {

// A connection's records in this order: a long one first, so that the stream starts inside an
// opening that goes on to the fused steps, then every class, so that the running IMIT and gamma meet every block offset and key
// meshing point, within records and across them.
// clang-format off
const length_class gost28147_lengths[] = {
    {"first record of the connection", 300, 300},
    {"short", 0, 63},
    {"fused threshold and the first steps", 64, 220},
    {"meshing edge", 1024 - 24, 1024 + 24},
    {"two meshing intervals", 2048 - 24, 2048 + 24},
    {"full record", 16384 - 2, 16384 + 2},
    {"full record with expansion", 18432, 18432},
};
// clang-format on

// How the sender keeps its MAC: libssl's runs across the records of a direction (sealed with
// gost28147_absorb_record), a record layer of its own may MAC each record with a copy of the keyed
// context (gost28147_seal_record). The receiver keeps its MAC the same way.
enum class mac_kept { across_records, per_record };

void check_gost28147_open(bool meshing, mac_kept kept)
{
    std::mt19937 rng(meshing ? 28 : 147);
    const bytes mac_key = random_bytes(rng, 32), enc_key = random_bytes(rng, 32), iv = random_bytes(rng, 8);
    gost28147_imit keyed;
    keyed.init(mac_key.data(), meshing);
    gost28147_cnt enc_cnt, ref_cnt, cnt;
    enc_cnt.init(enc_key.data(), iv.data(), meshing);
    ref_cnt = cnt = enc_cnt;
    gost28147_imit enc_mac = keyed, ref_mac = keyed, mac = keyed;
    size_t record = 0;
    for (const length_class& lc : gost28147_lengths) {
        for (size_t len = lc.from; len <= lc.to; ++len, ++record) {
            const bool in_place = record % 2 == 1;
            const std::string where = std::string(lc.name) + ", record " + std::to_string(record) + ", " +
                                      std::to_string(len) + " bytes, meshing " + (meshing ? "on" : "off") +
                                      (kept == mac_kept::across_records ? ", MAC across records" : ", MAC per record") +
                                      (in_place ? ", in place" : ", into another buffer");
            const bytes fragment = random_bytes(rng, len), header = record_header(rng, len);
            bytes sealed(len + 4);
            if (kept == mac_kept::per_record) {
                enc_mac = keyed;
                ref_mac = keyed;
                mac = keyed;
                gost28147_seal_record(enc_mac, enc_cnt, header.data(), fragment.data(), sealed.data(), len);
            } else {
                gost28147_absorb_record(enc_mac, enc_cnt, header.data(), fragment.data(), len, sealed.data());
                gost28147_imit tagger = enc_mac;
                uint8_t tag[4];
                tagger.final(tag, 4);
                for (size_t i = 0; i < len + 4; ++i)
                    sealed[i] ^= i < len ? fragment[i] : tag[i - len];
            }

            bytes expected(len + 4);
            ref_cnt.update(sealed.data(), expected.data(), len + 4);
            ref_mac.update(header.data(), 13);
            ref_mac.update(expected.data(), len);

            bytes buffer = sealed, out(len + 4);
            uint8_t* dst = in_place ? buffer.data() : out.data();
            gost28147_open_record(mac, cnt, header.data(), buffer.data(), dst, len);
            const bytes opened(dst, dst + len + 4);
            ASSERT_EQ(difference(opened, expected), "") << where;
            ASSERT_EQ(difference(opened.data(), fragment.data(), len), "") << where << ", fragment";

            gost28147_imit tagger = mac, ref_tagger = ref_mac; // libssl finals a copy
            uint8_t tag[4], ref_tag[4];
            tagger.final(tag, 4);
            ref_tagger.final(ref_tag, 4);
            ASSERT_EQ(hex(tag, 4), hex(ref_tag, 4)) << where;
            ASSERT_EQ(hex(opened.data() + len, 4), hex(tag, 4)) << where << ", record MAC";

            // The gamma goes on as the reference's does, past the next meshing point.
            gost28147_cnt next = cnt, ref_next = ref_cnt;
            bytes ahead(1024 + 8 + 3), ahead_ref(ahead.size());
            next.update(ahead.data(), ahead.data(), ahead.size());
            ref_next.update(ahead_ref.data(), ahead_ref.data(), ahead_ref.size());
            ASSERT_EQ(difference(ahead, ahead_ref), "") << where << ", the counter mode after";
        }
    }
}

} // namespace

TEST(RecordOpen, Gost28147MatchesCntThenImitAcrossRecords)
{
    for (bool meshing : {true, false})
        for (mac_kept kept : {mac_kept::across_records, mac_kept::per_record})
            check_gost28147_open(meshing, kept);
}
