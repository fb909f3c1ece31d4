// Record protection examples of RFC 9189 (appendix A.1.2 and A.2.1): the
// first application-data record (seqnum 0, seven or fifteen zero bytes) of
// each suite, built from the primitives the way the record layer uses them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/omac.h"
#include "gostcrypto/tlstree.h"
#include "hex.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::unhex;

namespace {

const char* mac_root_hex = "00112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00";
const char* enc_root_hex = "2233445566778899aabbcceeff0a0011334455667788 99aabbcceeff0a001122";

// seq_num || type || version || length || fragment
std::vector<uint8_t> mac_input(uint64_t seq, const std::vector<uint8_t>& fragment) {
    std::vector<uint8_t> m;
    for (int i = 7; i >= 0; --i) m.push_back(uint8_t(seq >> (8 * i)));
    m.push_back(0x17);
    m.push_back(0x03);
    m.push_back(0x03);
    m.push_back(uint8_t(fragment.size() >> 8));
    m.push_back(uint8_t(fragment.size()));
    m.insert(m.end(), fragment.begin(), fragment.end());
    return m;
}

struct sealed {
    std::string mac;
    std::string record;
};

template <class Omac, class Ctr>
sealed seal_ctr_omac(tlstree_suite suite, size_t block, size_t section, uint64_t seq,
                     const std::vector<uint8_t>& fragment) {
    auto mac_root = unhex(mac_root_hex), enc_root = unhex(enc_root_hex);
    tlstree mac_tree, enc_tree;
    mac_tree.init(suite, mac_root.data());
    enc_tree.init(suite, enc_root.data());

    Omac mac;
    mac.init(mac_tree.key(seq));
    auto input = mac_input(seq, fragment);
    mac.update(input.data(), input.size());
    std::vector<uint8_t> plain = fragment;
    plain.resize(fragment.size() + block);
    mac.final(plain.data() + fragment.size(), block);

    std::vector<uint8_t> base_iv(block / 2, 0), iv(block / 2);
    tls_record_iv(base_iv.data(), iv.size(), seq, iv.data());
    Ctr ctr;
    ctr.init(enc_tree.key(seq), iv.data(), section);
    std::vector<uint8_t> out(plain.size());
    ctr.update(plain.data(), out.data(), plain.size());
    return {hex(plain.data() + fragment.size(), block), hex(out)};
}

}  // namespace

TEST(RecordExamples, MagmaCtrOmacFirstRecord) {
    auto r = seal_ctr_omac<magma_omac, magma_ctr>(tlstree_suite::magma, 8, magma_tls_section, 0,
                                                  std::vector<uint8_t>(7, 0));
    EXPECT_EQ(r.mac, "f33eb6896fece286");
    EXPECT_EQ(r.record, "9b420da86faf367f051443ce9c1072");
}

TEST(RecordExamples, KuznyechikCtrOmacFirstRecord) {
    auto r = seal_ctr_omac<kuznyechik_omac, kuznyechik_ctr>(
        tlstree_suite::kuznyechik, 16, kuznyechik_tls_section, 0, std::vector<uint8_t>(15, 0));
    EXPECT_EQ(r.mac, "fd1719dd950837eb7c7bb8f500379981");
    EXPECT_EQ(r.record, "4d1a305236573bffc14e46dcbe746db6c99a175a81c4711e2f84c392c5407c");
}

TEST(RecordExamples, Gost28147CntImitFirstRecord) {
    const std::vector<uint8_t> mac_key(32, 0xff), enc_key(32, 0x00), iv(8, 0x00);
    const std::vector<uint8_t> fragment(7, 0);
    gost28147_imit mac;
    mac.init(mac_key.data(), true, gost28147_param::tc26_z);
    auto input = mac_input(0, fragment);
    mac.update(input.data(), input.size());
    gost28147_imit running = mac;  // the record layer finishes a copy
    std::vector<uint8_t> plain = fragment;
    plain.resize(fragment.size() + 4);
    running.final(plain.data() + fragment.size(), 4);
    EXPECT_EQ(hex(plain.data() + fragment.size(), 4), "300134a1");

    gost28147_cnt cnt;
    cnt.init(enc_key.data(), iv.data(), true, gost28147_param::tc26_z);
    std::vector<uint8_t> out(plain.size());
    cnt.update(plain.data(), out.data(), plain.size());
    EXPECT_EQ(hex(out), "8671cdbf3c1aae0f624b04");
}
