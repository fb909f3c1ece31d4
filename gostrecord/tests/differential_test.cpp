// Our record primitives against the GOST engine's on random keys, IVs and data: whole records
// sealed the way libssl seals them (MAC context copies, TLSTREE controls, one cipher call), the
// ciphers and MACs fed in arbitrary pieces, and the answers to the controls.
#include "gostrecord/record_engine.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
constexpr int md_ctrl_set_key = EVP_MD_CTRL_ALG_CTRL + 4;

struct engines
{
    ENGINE* gost = nullptr;
    ENGINE* ours = nullptr;
};

const engines& both()
{
    static const engines e = [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        engines r;
        r.gost = ENGINE_by_id("gost");
        if (r.gost && ENGINE_init(r.gost) == 1 && ENGINE_set_default(r.gost, ENGINE_METHOD_ALL) == 1)
            r.ours = gostrecord::new_record_engine(r.gost);
        return r;
    }();
    return e;
}

struct suite
{
    const char* name;
    int cipher_nid;
    int mac_nid;
    std::size_t iv_len;
    std::size_t block;
    std::size_t mac_len;
    bool tlstree;
    std::vector<std::uint64_t> level_ends; // first sequence numbers of new TLSTREE levels
};

const suite suites[] = {
    {"kuznyechik",
     NID_kuznyechik_ctr_acpkm,
     NID_kuznyechik_mac,
     8,
     16,
     16,
     true,
     {64, std::uint64_t(1) << 19, std::uint64_t(1) << 32}},
    {"magma",
     NID_magma_ctr_acpkm,
     NID_magma_mac,
     4,
     8,
     8,
     true,
     {4096, std::uint64_t(1) << 25, std::uint64_t(1) << 38}},
    {"gost89", NID_gost89_cnt_12, NID_gost_mac_12, 8, 8, 4, false, {}},
};

bytes random_bytes(std::size_t n)
{
    bytes b(n);
    if (n)
        RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

void store_be64(std::uint64_t v, unsigned char* p)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

struct cipher_ctx_free
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct md_ctx_free
{
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;
using md_ctx = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

cipher_ctx new_cipher(ENGINE* impl, int nid, const bytes& key, const bytes& iv, int enc)
{
    cipher_ctx c(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_CipherInit_ex(c.get(), EVP_get_cipherbynid(nid), impl, key.data(), iv.data(), enc), 1);
    return c;
}

// Keyed the two ways the engine takes a MAC key: the raw key, or the MAC key object (a leading
// parameter int, the key, the MAC size as a short int) that EVP_PKEY_new_mac_key's path hands over.
md_ctx new_mac(ENGINE* impl, const suite& s, const bytes& key, bool key_object)
{
    md_ctx m(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestInit_ex(m.get(), EVP_get_digestbynid(s.mac_nid), impl), 1);
    if (key_object) {
        unsigned char object[48];
        std::memset(object, 0xbe, sizeof object); // the padding after the size is whatever malloc left
        std::memset(object, 0, sizeof(int));
        std::memcpy(object + sizeof(int), key.data(), 32);
        const short size = static_cast<short>(s.mac_len);
        std::memcpy(object + sizeof(int) + 32, &size, sizeof size);
        EXPECT_EQ(EVP_MD_CTX_ctrl(m.get(), md_ctrl_set_key, 0, object), 1);
    } else {
        EXPECT_EQ(EVP_MD_CTX_ctrl(m.get(), md_ctrl_set_key, 32, const_cast<unsigned char*>(key.data())), 1);
    }
    return m;
}

// The 13 bytes a record's MAC covers before its fragment.
std::array<unsigned char, 13> mac_header(std::uint64_t seq, unsigned char type, std::size_t fragment_len)
{
    std::array<unsigned char, 13> header{};
    store_be64(seq, header.data());
    header[8] = type;
    header[9] = 3;
    header[10] = 3;
    header[11] = static_cast<unsigned char>(fragment_len >> 8);
    header[12] = static_cast<unsigned char>(fragment_len);
    return header;
}

// One direction of a record layer, sealing or opening as libssl does.
struct record_layer
{
    const suite& s;
    md_ctx mac;
    cipher_ctx cipher;
    std::vector<int> cipher_answers; // what each cipher call returned

    record_layer(ENGINE* impl, const suite& su, const bytes& mac_key, const bytes& key, const bytes& iv,
                 bool key_object, int enc)
        : s(su), mac(new_mac(impl, su, mac_key, key_object)), cipher(new_cipher(impl, su.cipher_nid, key, iv, enc))
    {}

    // The context a record's MAC runs in: a copy told the record number (CTR_OMAC suites, kept in
    // `running`), or the keyed one itself (the 28147 suite's MAC runs across records).
    EVP_MD_CTX* record_context(md_ctx& running, const std::array<unsigned char, 13>& header)
    {
        if (!s.tlstree)
            return mac.get();
        running.reset(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_MD_CTX_copy_ex(running.get(), mac.get()), 1);
        EXPECT_EQ(EVP_MD_CTX_ctrl(running.get(), EVP_MD_CTRL_TLSTREE, 0, const_cast<unsigned char*>(header.data())), 1);
        return running.get();
    }

    bytes record_mac(std::uint64_t seq, const bytes& payload)
    {
        const auto header = mac_header(seq, 23, payload.size());
        md_ctx running;
        EVP_MD_CTX* m = record_context(running, header);
        EXPECT_EQ(EVP_DigestUpdate(m, header.data(), 13), 1);
        EXPECT_EQ(EVP_DigestUpdate(m, payload.data(), payload.size()), 1);
        md_ctx last(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_MD_CTX_copy_ex(last.get(), m), 1);
        EXPECT_EQ(EVP_MD_CTX_ctrl(last.get(), EVP_MD_CTRL_XOF_LEN, static_cast<int>(s.mac_len), nullptr), 1);
        bytes result(s.mac_len);
        unsigned int mac_len = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(last.get(), result.data(), &mac_len), 1);
        return result;
    }

    void crypt(bytes& record, std::uint64_t seq, int arg)
    {
        if (s.tlstree) {
            unsigned char number[8];
            store_be64(seq + static_cast<std::uint64_t>(arg), number);
            EXPECT_EQ(EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_TLSTREE, arg, number), 1);
        }
        const int answer = EVP_Cipher(cipher.get(), record.data(), record.data(), static_cast<unsigned>(record.size()));
        EXPECT_GT(answer, 0);
        cipher_answers.push_back(answer);
    }

    // Sending: the MAC, then the cipher told the next sequence number (arg 1).
    bytes seal(std::uint64_t seq, const bytes& payload)
    {
        bytes record(payload);
        const bytes tag = record_mac(seq, payload);
        record.insert(record.end(), tag.begin(), tag.end());
        crypt(record, seq, 1);
        return record;
    }

    // Sending exactly as libssl's record layer does: the MAC of a copy written right after the
    // fragment in the record buffer, then the cipher in place over fragment || MAC. `between` runs
    // after the MAC, `encrypt` replaces the one cipher call.
    bytes seal_in_place(std::uint64_t seq, const bytes& payload, const std::function<void(bytes&)>& between = {},
                        const std::function<void(record_layer&, bytes&)>& encrypt = {}, unsigned char type = 23)
    {
        const auto header = mac_header(seq, type, payload.size());
        bytes record(payload);
        record.resize(payload.size() + s.mac_len);

        md_ctx running;
        EVP_MD_CTX* m = record_context(running, header);
        EXPECT_EQ(EVP_DigestUpdate(m, header.data(), 13), 1);
        EXPECT_EQ(EVP_DigestUpdate(m, record.data(), payload.size()), 1);
        md_ctx last(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_MD_CTX_copy_ex(last.get(), m), 1);
        unsigned int mac_len = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(last.get(), record.data() + payload.size(), &mac_len), 1);
        last.reset();
        running.reset();
        if (between)
            between(record);
        if (encrypt)
            encrypt(*this, record);
        else
            crypt(record, seq, 1);
        return record;
    }

    // Receiving exactly as libssl's record layer does: the cipher told this sequence number (arg 0)
    // decrypts fragment || MAC in place, then the MAC of a copy over the header and the fragment in the
    // record buffer (or, with mac_on_copy, in another buffer); `between` runs after the decryption.
    // Whether the MAC matched; `payload` is the decrypted fragment.
    bool open_in_place(std::uint64_t seq, bytes record, bytes& payload, unsigned char type = 23,
                       const std::function<void(bytes&)>& between = {}, bool mac_on_copy = false)
    {
        crypt(record, seq, 0);
        if (between)
            between(record);
        const std::size_t fragment_len = record.size() - s.mac_len;
        const auto header = mac_header(seq, type, fragment_len);
        md_ctx running;
        EVP_MD_CTX* m = record_context(running, header);
        const bytes copy(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(fragment_len));
        EXPECT_EQ(EVP_DigestUpdate(m, header.data(), 13), 1);
        EXPECT_EQ(EVP_DigestUpdate(m, mac_on_copy ? copy.data() : record.data(), fragment_len), 1);
        md_ctx last(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_MD_CTX_copy_ex(last.get(), m), 1);
        bytes tag(s.mac_len);
        unsigned int mac_len = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(last.get(), tag.data(), &mac_len), 1);
        payload = copy;
        return tag == bytes(record.end() - static_cast<std::ptrdiff_t>(s.mac_len), record.end());
    }

    // Receiving: the cipher told this sequence number (arg 0), then the MAC checked.
    bool open(std::uint64_t seq, bytes record, bytes& payload)
    {
        crypt(record, seq, 0);
        payload.assign(record.begin(), record.end() - static_cast<std::ptrdiff_t>(s.mac_len));
        return record_mac(seq, payload) == bytes(record.end() - static_cast<std::ptrdiff_t>(s.mac_len), record.end());
    }
};

const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 1023, 1024, 1025, 4095, 4096, 4097, 9009, 16384};

class Differential : public ::testing::TestWithParam<suite>
{
protected:
    void SetUp() override
    {
        ASSERT_NE(both().gost, nullptr) << "the GOST engine is not installed";
        ASSERT_NE(both().ours, nullptr) << "our record engine cannot be built";
    }
};

TEST_P(Differential, RecordsAreSealedAsTheEngineSealsThemAndOpened)
{
    const suite& s = GetParam();
    for (bool key_object : {false, true}) {
        const bytes mac_key = random_bytes(32), key = random_bytes(32), iv = random_bytes(s.iv_len);
        record_layer engine(both().gost, s, mac_key, key, iv, key_object, 1);
        record_layer ours(both().ours, s, mac_key, key, iv, key_object, 1);
        record_layer reader(both().ours, s, mac_key, key, iv, key_object, 0);
        std::vector<std::uint64_t> seqs = {0, 1, 2};
        for (std::uint64_t end : s.level_ends)
            for (std::uint64_t seq : {end - 2, end - 1, end, end + 1})
                seqs.push_back(seq);
        // Back to the start and to a far place: cached levels must not leak across.
        for (std::uint64_t seq : {std::uint64_t(3), std::uint64_t(0x7fffffffffffffc1), std::uint64_t(5)})
            seqs.push_back(seq);
        if (!s.tlstree)
            seqs.resize(40); // one running stream: the sequence number does not enter the cipher
        std::size_t n = 0;
        for (std::uint64_t seq : seqs) {
            const bytes payload = random_bytes(lengths[n++ % std::size(lengths)]);
            const bytes record = engine.seal(seq, payload);
            ASSERT_EQ(ours.seal(seq, payload), record)
                << s.name << " record " << seq << " of " << payload.size() << " bytes, key object " << key_object;
            bytes opened;
            ASSERT_TRUE(reader.open(seq, record, opened)) << s.name << " record " << seq << ": MAC refused";
            ASSERT_EQ(opened, payload) << s.name << " record " << seq;
        }
        EXPECT_EQ(ours.cipher_answers, engine.cipher_answers);
    }
}

// Records sealed in libssl's order: from the second record of a direction on, our records take the
// keystream made beside their MAC, and stay the engine's records byte for byte.
TEST_P(Differential, RecordsSealedInLibsslsOrderAreTheEnginesAndFused)
{
    const suite& s = GetParam();
    const bytes mac_key = random_bytes(32), key = random_bytes(32), iv = random_bytes(s.iv_len);
    record_layer engine(both().gost, s, mac_key, key, iv, true, 1);
    record_layer ours(both().ours, s, mac_key, key, iv, true, 1);
    record_layer reader(both().ours, s, mac_key, key, iv, true, 0);
    const std::uint64_t before = gostrecord::fused_records();
    std::uint64_t seq = 0;
    for (std::size_t len : lengths) {
        const bytes payload = random_bytes(len);
        const bytes record = engine.seal_in_place(seq, payload);
        ASSERT_EQ(ours.seal_in_place(seq, payload), record) << s.name << " record " << seq << ", " << len << " bytes";
        bytes opened;
        ASSERT_TRUE(reader.open(seq, record, opened)) << s.name << " record " << seq << ": MAC refused";
        ASSERT_EQ(opened, payload);
        ++seq;
    }
    EXPECT_EQ(ours.cipher_answers, engine.cipher_answers);
    // The first record with a fragment pairs the MAC with the cipher; every later one with a fragment
    // is fused (EVP passes no empty update on, so an empty record's MAC never sees its fragment).
    const std::size_t with_fragment = std::size(lengths) - 1; // lengths[0] is the empty record
    EXPECT_EQ(gostrecord::fused_records() - before, with_fragment - 1) << s.name;
}

// Calls in another order or shape than libssl's: the cipher encrypts as it would without the
// prepared keystream (or with it when it is still exactly its own), the records stay the engine's,
// and the next record in libssl's order is fused again.
// Records opened in libssl's order: from the second record of a direction on, the Kuznyechik and
// Magma records are decrypted and their MAC chain run in one pass, and every record opens as before.
TEST_P(Differential, RecordsOpenedInLibsslsOrderAreCheckedInOnePass)
{
    const suite& s = GetParam();
    const bytes mac_key = random_bytes(32), key = random_bytes(32), iv = random_bytes(s.iv_len);
    record_layer engine(both().gost, s, mac_key, key, iv, true, 1);
    record_layer reader(both().ours, s, mac_key, key, iv, true, 0);
    const std::uint64_t before = gostrecord::fused_opens();
    std::uint64_t seq = 0;
    for (int round = 0; round < 2; ++round)
        for (std::size_t len : {std::size_t(0), std::size_t(1), std::size_t(17), std::size_t(1023), std::size_t(4097),
                                std::size_t(16384), std::size_t(16384 + 2048)}) {
            const bytes payload = random_bytes(len);
            bytes opened;
            ASSERT_TRUE(reader.open_in_place(seq, engine.seal_in_place(seq, payload), opened))
                << s.name << " record " << seq << ", " << len << " bytes: MAC refused";
            ASSERT_EQ(opened, payload) << s.name << " record " << seq;
            ++seq;
        }
    // The first record with a fragment pairs the cipher with its MAC; every later one with a fragment
    // is opened in one pass, but for the 28147 suite the one after an empty record: its MAC state then
    // differs from the one the cipher was left.
    EXPECT_EQ(gostrecord::fused_opens() - before, s.tlstree ? 2 * 6 - 1 : 2 * 6 - 1 - 1u) << s.name;
}

struct open_case
{
    const char* name;
    std::function<void(bytes&)> tamper;  // the record as received
    std::function<void(bytes&)> between; // the plaintext after the decryption
    unsigned char type;
    bool mac_on_copy;
    bool accepted;
    bool fused;
};

// A record opened in one pass counts only when the MAC context checks exactly what was decrypted:
// anything changed, another header or another buffer and it runs its own chain; a forged record is
// refused either way.
TEST_P(Differential, RecordsOpenedInOnePassAreCheckedAsBefore)
{
    const suite& s = GetParam();
    auto flip = [](std::size_t at) { return [at](bytes& r) { r[at] ^= 0x20; }; };
    const open_case cases[] = {
        {"as libssl opens it", {}, {}, 23, false, true, true},
        {"a byte of the fragment forged", flip(100), {}, 23, false, false, true},
        {"a byte of the MAC forged", [](bytes& r) { r.back() ^= 1; }, {}, 23, false, false, true},
        {"plaintext changed before its MAC", {}, flip(5000), 23, false, false, false},
        {"a record of another type", {}, {}, 22, false, true, false},
        {"the MAC over a copy of the plaintext", {}, {}, 23, true, true, false},
    };
    for (const open_case& c : cases) {
        const bytes mac_key = random_bytes(32), key = random_bytes(32), iv = random_bytes(s.iv_len);
        record_layer engine(both().gost, s, mac_key, key, iv, true, 1);
        record_layer reader(both().ours, s, mac_key, key, iv, true, 0);
        std::uint64_t seq = 0;
        for (; seq < 2; ++seq) {
            const bytes payload = random_bytes(9009);
            bytes opened;
            ASSERT_TRUE(reader.open_in_place(seq, engine.seal_in_place(seq, payload), opened)) << c.name;
        }
        bytes record = engine.seal_in_place(seq, random_bytes(9009), {}, {}, c.type);
        if (c.tamper)
            c.tamper(record);
        const std::uint64_t before = gostrecord::fused_opens();
        bytes opened;
        EXPECT_EQ(reader.open_in_place(seq, record, opened, c.type, c.between, c.mac_on_copy), c.accepted)
            << s.name << ": " << c.name;
        EXPECT_EQ(gostrecord::fused_opens() - before, c.fused ? 1u : 0u) << s.name << ": " << c.name;
        if (!c.accepted)
            continue; // a connection ends at a record refused
        const bytes next = random_bytes(3000);
        const std::uint64_t before_next = gostrecord::fused_opens();
        ASSERT_TRUE(reader.open_in_place(seq + 1, engine.seal_in_place(seq + 1, next), opened))
            << s.name << ": after " << c.name;
        EXPECT_EQ(opened, next);
        EXPECT_EQ(gostrecord::fused_opens() - before_next, 1u) << s.name << ": after " << c.name;
    }
}

struct mismatch_case
{
    const char* name;
    // Whether the record still takes its prepared keystream: the CTR_OMAC suites take a prefix of it
    // for this record number; the 28147 suite, without record numbers, takes it whole or not at all.
    bool fused;
    bool counter_fused;
    std::function<void(bytes&)> between;
    std::function<void(record_layer&, bytes&, std::uint64_t)> encrypt; // empty: libssl's one call
};

TEST_P(Differential, CallsOutOfLibsslsOrderFallBackSafely)
{
    const suite& s = GetParam();
    const std::uint64_t seq = 2;
    auto tlstree = [](record_layer& l, std::uint64_t number) {
        if (!l.s.tlstree)
            return;
        unsigned char n[8];
        store_be64(number, n);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(l.cipher.get(), EVP_CTRL_TLSTREE, 1, n), 1);
    };
    const mismatch_case cases[] = {
        {"fragment changed after its MAC",
         true,
         true,
         [](bytes& r) {
             r[0] ^= 0x5a;
             r[r.size() / 2] ^= 1;
         },
         {}},
        {"cipher in two calls",
         true,
         false,
         {},
         [&](record_layer& l, bytes& r, std::uint64_t n) {
             tlstree(l, n + 1);
             const std::size_t half = r.size() / 2 + 3;
             EXPECT_GT(EVP_Cipher(l.cipher.get(), r.data(), r.data(), static_cast<unsigned>(half)), 0);
             EXPECT_GT(
                 EVP_Cipher(l.cipher.get(), r.data() + half, r.data() + half, static_cast<unsigned>(r.size() - half)),
                 0);
         }},
        {"cipher longer than the record",
         false,
         false,
         {},
         [&](record_layer& l, bytes& r, std::uint64_t n) {
             tlstree(l, n + 1);
             r.push_back(0x17);
             EXPECT_GT(EVP_Cipher(l.cipher.get(), r.data(), r.data(), static_cast<unsigned>(r.size())), 0);
         }},
        {"cipher told another record number",
         false,
         true,
         {},
         [&](record_layer& l, bytes& r, std::uint64_t n) {
             tlstree(l, n + 7);
             EXPECT_GT(EVP_Cipher(l.cipher.get(), r.data(), r.data(), static_cast<unsigned>(r.size())), 0);
         }},
        {"cipher without its record key",
         false,
         true,
         {},
         [&](record_layer& l, bytes& r, std::uint64_t) {
             EXPECT_GT(EVP_Cipher(l.cipher.get(), r.data(), r.data(), static_cast<unsigned>(r.size())), 0);
         }},
        {"section size changed after the record key",
         false,
         false,
         {},
         [&](record_layer& l, bytes& r, std::uint64_t n) {
             tlstree(l, n + 1);
             if (l.s.cipher_nid == NID_kuznyechik_ctr_acpkm) {
                 EXPECT_EQ(
                     EVP_CIPHER_CTX_ctrl(l.cipher.get(), EVP_CTRL_KEY_MESH, static_cast<int>(8 * l.s.block), nullptr),
                     1);
             }
             EXPECT_GT(EVP_Cipher(l.cipher.get(), r.data(), r.data(), static_cast<unsigned>(r.size())), 0);
         }},
        {"into another buffer",
         true,
         true,
         {},
         [&](record_layer& l, bytes& r, std::uint64_t n) {
             tlstree(l, n + 1);
             bytes out(r.size());
             EXPECT_GT(EVP_Cipher(l.cipher.get(), out.data(), r.data(), static_cast<unsigned>(r.size())), 0);
             r = out;
         }},
    };
    for (const mismatch_case& c : cases) {
        // Only the engine's Kuznyechik takes another section size once a record key is set.
        if (c.name == std::string("section size changed after the record key") &&
            s.cipher_nid != NID_kuznyechik_ctr_acpkm)
            continue;
        const bytes mac_key = random_bytes(32), key = random_bytes(32), iv = random_bytes(s.iv_len);
        record_layer engine(both().gost, s, mac_key, key, iv, true, 1);
        record_layer ours(both().ours, s, mac_key, key, iv, true, 1);
        auto encrypt = [&](std::uint64_t n) {
            return c.encrypt ? std::function<void(record_layer&, bytes&)>(
                                   [&, n](record_layer& l, bytes& r) { c.encrypt(l, r, n); })
                             : std::function<void(record_layer&, bytes&)>();
        };
        for (std::uint64_t n = 0; n < seq; ++n) {
            const bytes payload = random_bytes(9009);
            ASSERT_EQ(ours.seal_in_place(n, payload), engine.seal_in_place(n, payload)) << c.name;
        }
        const bytes payload = random_bytes(9009);
        const std::uint64_t before = gostrecord::fused_records();
        const bytes expected = engine.seal_in_place(seq, payload, c.between, encrypt(seq));
        ASSERT_EQ(ours.seal_in_place(seq, payload, c.between, encrypt(seq)), expected) << s.name << ": " << c.name;
        EXPECT_EQ(gostrecord::fused_records() - before, (s.tlstree ? c.fused : c.counter_fused) ? 1u : 0u)
            << s.name << ": " << c.name;

        // Both directions' next record, in libssl's order again (where the cipher was told another
        // number, the next record follows that one).
        const std::uint64_t next = c.name == std::string("cipher told another record number") ? seq + 7 : seq + 1;
        const bytes again = random_bytes(1000);
        const std::uint64_t before_next = gostrecord::fused_records();
        ASSERT_EQ(ours.seal_in_place(next, again), engine.seal_in_place(next, again)) << s.name << ": after " << c.name;
        EXPECT_EQ(gostrecord::fused_records() - before_next, 1u) << s.name << ": after " << c.name;
    }
}

// Two connections whose records interleave: the MAC of one, a whole record of the other, then the
// first one's cipher. The first falls back, the second is fused, both stay the engine's.
TEST_P(Differential, InterleavedConnectionsStayTheEngines)
{
    const suite& s = GetParam();
    struct pair_of_layers
    {
        record_layer engine, ours;
    };
    std::vector<std::unique_ptr<pair_of_layers>> connections;
    for (int i = 0; i < 2; ++i) {
        const bytes mac_key = random_bytes(32), key = random_bytes(32), iv = random_bytes(s.iv_len);
        connections.push_back(
            std::make_unique<pair_of_layers>(pair_of_layers{record_layer(both().gost, s, mac_key, key, iv, true, 1),
                                                            record_layer(both().ours, s, mac_key, key, iv, true, 1)}));
    }
    for (std::uint64_t n = 0; n < 2; ++n)
        for (auto& c : connections) {
            const bytes payload = random_bytes(4000);
            ASSERT_EQ(c->ours.seal_in_place(n, payload), c->engine.seal_in_place(n, payload));
        }
    auto& a = *connections[0];
    auto& b = *connections[1];
    const bytes pa = random_bytes(9009), pb = random_bytes(9009);
    const std::uint64_t before = gostrecord::fused_records();
    bytes b_engine, b_ours;
    auto b_first = [&](record_layer& l, bytes& r) {
        (&l == &a.engine ? b_engine : b_ours) = (&l == &a.engine ? b.engine : b.ours).seal_in_place(2, pb);
        l.crypt(r, 2, 1);
    };
    const bytes a_engine = a.engine.seal_in_place(2, pa, {}, b_first);
    ASSERT_EQ(a.ours.seal_in_place(2, pa, {}, b_first), a_engine) << s.name;
    ASSERT_EQ(b_ours, b_engine) << s.name;
    EXPECT_EQ(gostrecord::fused_records() - before, 1u) << s.name;
}

TEST_P(Differential, CiphersAgreeOnAnySplitAndSectionSize)
{
    const suite& s = GetParam();
    std::mt19937 rng(12345);
    std::vector<int> sizes = {-1}; // -1: the cipher's default
    if (s.cipher_nid == NID_gost89_cnt_12)
        sizes.insert(sizes.end(), {0, 1024});
    else
        sizes.insert(sizes.end(), {static_cast<int>(s.block), 1024, 4096, 8192});
    for (int section : sizes) {
        for (std::size_t total : {std::size_t(0), std::size_t(1), std::size_t(5000), std::size_t(20011)}) {
            const bytes key = random_bytes(32), iv = random_bytes(s.iv_len), data = random_bytes(total);
            bytes out[2];
            std::vector<int> answers[2];
            ENGINE* impls[2] = {both().gost, both().ours};
            const auto split_seed = rng();
            for (int i = 0; i < 2; ++i) {
                cipher_ctx c = new_cipher(impls[i], s.cipher_nid, key, iv, i); // either direction
                if (section >= 0) {
                    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_KEY_MESH, section, nullptr), 1);
                }
                out[i].resize(total);
                std::size_t done = 0;
                std::mt19937 pieces(split_seed);
                while (done < total) {
                    const std::size_t piece = std::min<std::size_t>(total - done, pieces() % 1500 + 1);
                    answers[i].push_back(
                        EVP_Cipher(c.get(), out[i].data() + done, data.data() + done, static_cast<unsigned>(piece)));
                    ASSERT_GT(answers[i].back(), 0);
                    done += piece;
                }
            }
            ASSERT_EQ(out[1], out[0]) << s.name << " section " << section << " total " << total;
            ASSERT_EQ(answers[1], answers[0]);
        }
    }
}

TEST_P(Differential, MacsAgreeOnAnySplitAndLength)
{
    const suite& s = GetParam();
    std::mt19937 rng(777);
    for (std::size_t total : lengths) {
        const bytes key = random_bytes(32), data = random_bytes(total);
        const std::size_t max_len = s.mac_nid == NID_kuznyechik_mac ? 16 : 8;
        for (std::size_t out_len : {std::size_t(1), s.mac_len, max_len}) {
            bytes mac[2];
            ENGINE* impls[2] = {both().gost, both().ours};
            for (int i = 0; i < 2; ++i) {
                md_ctx m = new_mac(impls[i], s, key, i == 1);
                std::size_t done = 0;
                std::mt19937 pieces(rng());
                while (done < total) {
                    const std::size_t piece = std::min<std::size_t>(total - done, pieces() % 700 + 1);
                    ASSERT_EQ(EVP_DigestUpdate(m.get(), data.data() + done, piece), 1);
                    done += piece;
                }
                ASSERT_EQ(EVP_MD_CTX_ctrl(m.get(), EVP_MD_CTRL_XOF_LEN, static_cast<int>(out_len), nullptr), 1);
                mac[i].resize(max_len);
                ASSERT_EQ(EVP_DigestFinalXOF(m.get(), mac[i].data(), out_len), 1);
                mac[i].resize(out_len);
            }
            EXPECT_EQ(mac[1], mac[0]) << s.name << " " << total << " bytes, " << out_len << "-byte MAC";
        }
    }
}

TEST_P(Differential, PropertiesAndControlAnswersAreTheEngines)
{
    const suite& s = GetParam();
    const EVP_CIPHER* ec = ENGINE_get_cipher(both().gost, s.cipher_nid);
    const EVP_CIPHER* oc = ENGINE_get_cipher(both().ours, s.cipher_nid);
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(EVP_CIPHER_block_size(oc), EVP_CIPHER_block_size(ec));
    EXPECT_EQ(EVP_CIPHER_key_length(oc), EVP_CIPHER_key_length(ec));
    EXPECT_EQ(EVP_CIPHER_iv_length(oc), EVP_CIPHER_iv_length(ec));
    EXPECT_EQ(EVP_CIPHER_flags(oc), EVP_CIPHER_flags(ec));
    const EVP_MD* em = ENGINE_get_digest(both().gost, s.mac_nid);
    const EVP_MD* om = ENGINE_get_digest(both().ours, s.mac_nid);
    ASSERT_NE(om, nullptr);
    EXPECT_EQ(EVP_MD_size(om), EVP_MD_size(em));
    EXPECT_EQ(EVP_MD_block_size(om), EVP_MD_block_size(em));
    EXPECT_EQ(EVP_MD_flags(om), EVP_MD_flags(em));
    EXPECT_EQ(EVP_MD_pkey_type(om), EVP_MD_pkey_type(em));

    const bytes key = random_bytes(32), iv = random_bytes(s.iv_len);
    unsigned char seq[8] = {0, 0, 0, 0, 0, 0, 1, 0};
    for (int section : {0, 1, 8, 16, 1024}) {
        cipher_ctx e = new_cipher(both().gost, s.cipher_nid, key, iv, 1);
        cipher_ctx o = new_cipher(both().ours, s.cipher_nid, key, iv, 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(o.get(), EVP_CTRL_KEY_MESH, section, nullptr),
                  EVP_CIPHER_CTX_ctrl(e.get(), EVP_CTRL_KEY_MESH, section, nullptr))
            << s.name << " section " << section;
    }
    for (int arg : {0, 1}) {
        cipher_ctx e = new_cipher(both().gost, s.cipher_nid, key, iv, 1);
        cipher_ctx o = new_cipher(both().ours, s.cipher_nid, key, iv, 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(o.get(), EVP_CTRL_TLSTREE, arg, seq),
                  EVP_CIPHER_CTX_ctrl(e.get(), EVP_CTRL_TLSTREE, arg, seq))
            << s.name << " TLSTREE arg " << arg;
    }
    for (int len : {0, 1, 4, 8, 16, 17}) {
        md_ctx e = new_mac(both().gost, s, key, false);
        md_ctx o = new_mac(both().ours, s, key, false);
        EXPECT_EQ(EVP_MD_CTX_ctrl(o.get(), EVP_MD_CTRL_XOF_LEN, len, nullptr),
                  EVP_MD_CTX_ctrl(e.get(), EVP_MD_CTRL_XOF_LEN, len, nullptr))
            << s.name << " MAC length " << len;
    }
    {
        md_ctx e = new_mac(both().gost, s, key, false);
        md_ctx o = new_mac(both().ours, s, key, false);
        EXPECT_EQ(EVP_MD_CTX_ctrl(o.get(), EVP_MD_CTRL_TLSTREE, 0, seq),
                  EVP_MD_CTX_ctrl(e.get(), EVP_MD_CTRL_TLSTREE, 0, seq));
    }
    for (int key_len : {16, 31, 33}) {
        md_ctx e(EVP_MD_CTX_new()), o(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_DigestInit_ex(e.get(), EVP_get_digestbynid(s.mac_nid), both().gost), 1);
        ASSERT_EQ(EVP_DigestInit_ex(o.get(), EVP_get_digestbynid(s.mac_nid), both().ours), 1);
        EXPECT_EQ(EVP_MD_CTX_ctrl(o.get(), md_ctrl_set_key, key_len, const_cast<unsigned char*>(key.data())),
                  EVP_MD_CTX_ctrl(e.get(), md_ctrl_set_key, key_len, const_cast<unsigned char*>(key.data())))
            << s.name << " key of " << key_len << " bytes";
    }
}

// libssl runs the digest's init after the set-key control for IMIT; the engine's IMIT keeps its
// key then, its OMAC does not.
TEST_P(Differential, InitialisingAgainKeepsOrDropsTheKeyAsTheEngine)
{
    const suite& s = GetParam();
    const bytes key = random_bytes(32), data = random_bytes(77);
    int answers[2];
    bytes mac[2];
    ENGINE* impls[2] = {both().gost, both().ours};
    for (int i = 0; i < 2; ++i) {
        md_ctx m = new_mac(impls[i], s, key, i == 1);
        ASSERT_EQ(EVP_DigestUpdate(m.get(), data.data(), 5), 1);
        ASSERT_EQ(EVP_MD_meth_get_init(ENGINE_get_digest(impls[i], s.mac_nid))(m.get()), 1);
        EVP_DigestUpdate(m.get(), data.data(), data.size());
        mac[i].assign(16, 0);
        unsigned int len = 0;
        answers[i] = EVP_DigestFinal_ex(m.get(), mac[i].data(), &len);
        mac[i].resize(answers[i] == 1 ? len : 0);
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(mac[1], mac[0]);
}

// ASN.1 parameters (CMS, PKCS#12) are the engine's business: such a context is handed to it.
TEST_P(Differential, AsnParametersAreTheEngines)
{
    const suite& s = GetParam();
    const bytes key = random_bytes(32), iv = random_bytes(s.iv_len), data = random_bytes(100);
    int answers[2];
    bytes der[2], sealed[2], opened[2];
    ENGINE* impls[2] = {both().gost, both().ours};
    for (int i = 0; i < 2; ++i) {
        cipher_ctx c = new_cipher(impls[i], s.cipher_nid, key, iv, 1);
        std::unique_ptr<ASN1_TYPE, void (*)(ASN1_TYPE*)> params(ASN1_TYPE_new(), ASN1_TYPE_free);
        answers[i] = EVP_CIPHER_param_to_asn1(c.get(), params.get());
        if (answers[i] > 0) {
            der[i].resize(static_cast<std::size_t>(i2d_ASN1_TYPE(params.get(), nullptr)));
            unsigned char* at = der[i].data();
            i2d_ASN1_TYPE(params.get(), &at);
        }
        sealed[i].resize(data.size());
        ASSERT_GT(EVP_Cipher(c.get(), sealed[i].data(), data.data(), static_cast<unsigned>(data.size())), 0);
        if (answers[i] <= 0)
            continue;
        // The receiving side learns the parameters first and gets the key afterwards.
        cipher_ctx r(EVP_CIPHER_CTX_new());
        ASSERT_EQ(EVP_CipherInit_ex(r.get(), EVP_get_cipherbynid(s.cipher_nid), impls[i], nullptr, nullptr, 0), 1);
        ASSERT_GT(EVP_CIPHER_asn1_to_param(r.get(), params.get()), 0);
        ASSERT_EQ(EVP_CipherInit_ex(r.get(), nullptr, nullptr, key.data(), iv.data(), 0), 1);
        opened[i].resize(data.size());
        ASSERT_GT(EVP_Cipher(r.get(), opened[i].data(), sealed[i].data(), static_cast<unsigned>(data.size())), 0);
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(der[1].size(), der[0].size()) << "the parameters carry a random part";
    EXPECT_EQ(sealed[1], sealed[0]);
    EXPECT_EQ(opened[1], opened[0]);
    if (answers[0] > 0) {
        EXPECT_EQ(opened[1], data);
    }
}

// The engine's own key exchange keys these MACs through its internal control, bypassing ours; the
// context must then run on the engine's functions and give the engine's answer.
TEST_P(Differential, ContextsKeyedByTheEngineStayWithTheEngine)
{
    const suite& s = GetParam();
    const bytes key = random_bytes(32), data = random_bytes(100);
    bytes mac[2];
    ENGINE* impls[2] = {both().gost, both().ours};
    for (int i = 0; i < 2; ++i) {
        md_ctx m(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_DigestInit_ex(m.get(), EVP_get_digestbynid(s.mac_nid), impls[i]), 1);
        // What the engine's internal control does: the engine's set-key on the context as it stands.
        auto engine_ctrl = EVP_MD_meth_get_ctrl(ENGINE_get_digest(both().gost, s.mac_nid));
        ASSERT_EQ(engine_ctrl(m.get(), md_ctrl_set_key, 32, const_cast<unsigned char*>(key.data())), 1);
        ASSERT_EQ(EVP_DigestUpdate(m.get(), data.data(), data.size()), 1);
        md_ctx copy(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), m.get()), 1);
        mac[i].resize(16);
        unsigned int len = 0;
        ASSERT_EQ(EVP_DigestFinal_ex(copy.get(), mac[i].data(), &len), 1);
        mac[i].resize(len);
    }
    EXPECT_EQ(mac[1], mac[0]);
}

// libssl keys its MACs through EVP_PKEY_new_mac_key and EVP_DigestSignInit with the digest it finds
// by name. With ours the default, that runs on ours; when something makes the GOST engine the
// default again afterwards, the name still gives ours but EVP runs the engine's, and our functions,
// reached through the name, must leave those contexts to it. Changes the process's defaults: last.
TEST_P(Differential, ZzMacKeysFromEvpPkeyWorkWhicheverEngineIsTheDefault)
{
    const suite& s = GetParam();
    const bytes key = random_bytes(32), data = random_bytes(1000);
    const auto sign = [&] {
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
            EVP_PKEY_new_mac_key(s.mac_nid, nullptr, key.data(), static_cast<int>(key.size())), EVP_PKEY_free);
        md_ctx m(EVP_MD_CTX_new());
        bytes mac(16);
        std::size_t len = mac.size();
        if (!pkey || EVP_DigestSignInit(m.get(), nullptr, EVP_get_digestbynid(s.mac_nid), nullptr, pkey.get()) != 1 ||
            EVP_DigestSignUpdate(m.get(), data.data(), data.size()) != 1 ||
            EVP_DigestSignFinal(m.get(), mac.data(), &len) != 1)
            return bytes();
        mac.resize(len);
        return mac;
    };
    md_ctx reference = new_mac(both().gost, s, key, false);
    ASSERT_EQ(EVP_DigestUpdate(reference.get(), data.data(), data.size()), 1);
    bytes expected(s.mac_len);
    unsigned int len = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(reference.get(), expected.data(), &len), 1);

    ASSERT_TRUE(gostrecord::make_default(both().ours));
    EXPECT_EQ(sign(), expected) << "ours the default";
    ASSERT_EQ(ENGINE_set_default(both().gost, ENGINE_METHOD_CIPHERS | ENGINE_METHOD_DIGESTS), 1);
    EXPECT_EQ(sign(), expected) << "the engine the default again, ours by name";
}

void PrintTo(const suite& s, std::ostream* os)
{
    *os << s.name;
}

INSTANTIATE_TEST_SUITE_P(Suites, Differential, ::testing::ValuesIn(suites),
                         [](const ::testing::TestParamInfo<suite>& test) { return std::string(test.param.name); });

} // namespace
