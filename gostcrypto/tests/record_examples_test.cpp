// Sealed records of known_answers.h (RFC 9189 appendix A and the GOST
// engine's TLSTREE test), built from the primitives the way the record layer
// uses them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/omac.h"
#include "gostcrypto/record_seal.h"
#include "gostcrypto/tlstree.h"
#include "hex.h"
#include "known_answers.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::matches;
using gostcrypto_test::message;
using bytes = std::vector<uint8_t>;

namespace {

// seq_num || type || version || length || fragment
bytes mac_input(uint64_t seq, const bytes& fragment)
{
    bytes m;
    // Most significant byte first: i = 7 shifts by 56, i = 0 by nothing, so sequence number 1
    // becomes seven zero bytes and then 01.
    for (int i = 7; i >= 0; --i)
        m.push_back(uint8_t(seq >> (8 * i)));
    m.push_back(0x17);
    m.push_back(0x03);
    m.push_back(0x03);
    // The length counts the fragment alone, without the MAC, high byte first: 300 bytes give 01
    // 2c. Only two bytes are kept, so a fragment must stay below 65536 bytes.
    m.push_back(uint8_t(fragment.size() >> 8));
    m.push_back(uint8_t(fragment.size()));
    m.insert(m.end(), fragment.begin(), fragment.end());
    return m;
}

// Both members are hex: the MAC as it stands before encryption, and the encrypted fragment || MAC.
struct sealed
{
    std::string mac;
    std::string record;
};

// Aggregate-initialized by position in the test, so the member order matters.
struct record_case
{
    bytes mac_key, enc_key, base_iv, fragment;
    uint64_t seq;
};

// MAC first, then encrypt: the tag is taken over header and plaintext, and one counter mode pass
// covers fragment and tag. `block` is both the cipher's block size and the tag length.
template <class Omac, class Ctr>
sealed seal_ctr_omac(tlstree_suite suite, size_t block, size_t section, const record_case& c)
{
    // Each tree derives the key for this sequence number from its own root key, so MAC and
    // encryption keys stay separate.
    tlstree mac_tree, enc_tree;
    mac_tree.init(suite, c.mac_key.data());
    enc_tree.init(suite, c.enc_key.data());

    Omac mac;
    mac.init(mac_tree.key(c.seq));
    const bytes input = mac_input(c.seq, c.fragment);
    mac.update(input.data(), input.size());
    bytes plain = c.fragment;
    // Makes room for the tag right behind the fragment, where final() writes it.
    plain.resize(c.fragment.size() + block);
    mac.final(plain.data() + c.fragment.size(), block);

    bytes iv(c.base_iv.size());
    tls_record_iv(c.base_iv.data(), iv.size(), c.seq, iv.data());
    Ctr ctr;
    ctr.init(enc_tree.key(c.seq), iv.data(), section);
    bytes out(plain.size());
    ctr.update(plain.data(), out.data(), plain.size());
    // The tag is read from `plain`, because `out` holds it encrypted.
    return {hex(plain.data() + c.fragment.size(), block), hex(out)};
}

// The same record through the fused kernel: its record, whose MAC is encrypted.
template <class Seal>
std::string seal_fused(tlstree_suite suite, size_t block, Seal seal, const record_case& c)
{
    tlstree mac_tree, enc_tree;
    mac_tree.init(suite, c.mac_key.data());
    enc_tree.init(suite, c.enc_key.data());
    bytes header = mac_input(c.seq, c.fragment);
    // Keeps 8 + 1 + 2 + 2 bytes; the kernel takes the fragment as a separate argument.
    header.resize(13); // seq_num, type, version, length
    bytes iv(c.base_iv.size());
    tls_record_iv(c.base_iv.data(), iv.size(), c.seq, iv.data());
    bytes out(c.fragment.size() + block);
    seal(mac_tree.key(c.seq), enc_tree.key(c.seq), iv.data(), header.data(), c.fragment.data(), out.data(),
         c.fragment.size());
    return hex(out);
}

// No key tree or per-record IV here: the keys and base_iv are used directly, and the sequence
// number enters only through the MAC input.
sealed seal_gost28147(const record_case& c)
{
    gost28147_imit mac;
    mac.init(c.mac_key.data(), true, gost28147_param::tc26_z);
    const bytes input = mac_input(c.seq, c.fragment);
    mac.update(input.data(), input.size());
    gost28147_imit running = mac; // the record layer finishes a copy
    bytes plain = c.fragment;
    plain.resize(c.fragment.size() + 4);
    running.final(plain.data() + c.fragment.size(), 4);

    gost28147_cnt cnt;
    cnt.init(c.enc_key.data(), c.base_iv.data(), true, gost28147_param::tc26_z);
    bytes out(plain.size());
    cnt.update(plain.data(), out.data(), plain.size());
    return {hex(plain.data() + c.fragment.size(), 4), hex(out)};
}

} // namespace

TEST(RecordExamples, SealAsPublished)
{
    // Rows of nine strings; a null in a row's first column ends the table.
    for (const char* const* t = gostcrypto_test::kat::record_kat; *t; t += 9) {
        // The fragment (t[6]) comes before the decimal sequence number (t[5]) to follow
        // record_case's member order.
        const record_case c{message(t[2]), message(t[3]), message(t[4]), message(t[6]),
                            std::strtoull(t[5], nullptr, 10)};
        sealed r;
        std::string fused;
        if (std::strcmp(t[1], "kuznyechik") == 0) {
            r = seal_ctr_omac<kuznyechik_omac, kuznyechik_ctr>(tlstree_suite::kuznyechik, 16, kuznyechik_tls_section,
                                                               c);
            fused = seal_fused(tlstree_suite::kuznyechik, 16, kuznyechik_seal_record, c);
        } else if (std::strcmp(t[1], "magma") == 0) {
            r = seal_ctr_omac<magma_omac, magma_ctr>(tlstree_suite::magma, 8, magma_tls_section, c);
            fused = seal_fused(tlstree_suite::magma, 8, magma_seal_record, c);
        } else
            r = seal_gost28147(c);
        EXPECT_EQ(r.mac, t[7]) << t[0] << " (" << t[1] << ")";
        EXPECT_TRUE(matches(t[8], r.record)) << t[0] << " (" << t[1] << "): " << r.record;
        // Stays empty for the GOST 28147 branch, which has no fused run here.
        if (!fused.empty()) {
            EXPECT_TRUE(matches(t[8], fused)) << t[0] << " (" << t[1] << "), fused: " << fused;
        }
    }
}
