// Every table of known_answers.h, one loop each. Streaming primitives are fed
// whole and in odd pieces, so carried keystream and held-back blocks are
// checked against every vector too. A failure names the row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gostcrypto/gostcrypto.h"
#include "hex.h"
#include "known_answers.h"

using namespace gostcrypto;
using gostcrypto_test::hex;
using gostcrypto_test::matches;
using gostcrypto_test::message;
using gostcrypto_test::unhex;
using bytes = std::vector<uint8_t>;
namespace kat = gostcrypto_test::kat;

namespace {

// Piece sizes a stream is fed in; 0 = whole. Long inputs get only a few.
std::vector<size_t> piece_sizes(size_t len)
{
    // At one byte a call, the 5242888-byte row would need over five million updates. 4097 is one
    // more than 4096, so the piece boundaries drift against the block boundaries.
    if (len > 65536)
        return {0, 4097};
    return {0, 1, 7, 13, 33, 64, 1000};
}

template <class Feed>
void in_pieces(size_t len, size_t piece, Feed feed)
{
    // An empty input keeps piece at 0, which is harmless because the loop below then runs only
    // once.
    if (piece == 0)
        piece = len;
    size_t off = 0;
    // The test comes after the body so that an empty message still gets one update of length 0.
    // With len 16 and piece 7 the calls are 7, 7 and 2 bytes.
    do {
        const size_t n = std::min(piece, len - off);
        feed(off, n);
        off += n;
    } while (off < len);
}

// Looks only at the first field of each row, so fields must equal the table's row width. With a
// wrong width the step can jump over the nullptr and read past the array.
size_t rows(const char* const* table, size_t fields)
{
    size_t n = 0;
    while (table[n * fields])
        ++n;
    return n;
}

// Finds the substitution tables for a name used in the rows. The reference stays valid for the
// rest of the run, because the built vector is static and is not changed after it is filled.
const gost28147_tables& sbox_tables(const std::string& name)
{
    struct entry
    {
        std::string name;
        gost28147_tables tables;
    };
    // Runs once, on the first call, so later rows and piece sizes reuse the expanded tables.
    static std::vector<entry> built = [] {
        std::vector<entry> v;
        for (const char* const* r = kat::sboxes; *r; r += 2) {
            gost28147_sbox s;
            for (int i = 0; i < 8; ++i)
                for (int x = 0; x < 16; ++x) {
                    // S-box i starts at digit 16 * i. In the first set, i = 1 and x = 2 give digit
                    // 18, a '4', so s.k[1][2] is 4. Letters must be lowercase for the subtraction
                    // below to give 10 to 15.
                    const char d = r[1][16 * i + x];
                    s.k[i][x] = uint8_t(d <= '9' ? d - '0' : d - 'a' + 10);
                }
            v.push_back({r[0], {}});
            gost28147_tables_build(v.back().tables, s);
        }
        return v;
    }();
    // Answered before the search, so the tc26-z rows exercise the library's own param Z tables and
    // not a set built from the hex digits.
    if (name == "tc26-z")
        return gost28147_tables_of(gost28147_param::tc26_z);
    for (const entry& e : built)
        if (e.name == name)
            return e.tables;
    // There is no table to return a reference to, so the name is reported first and then the whole
    // test program stops.
    ADD_FAILURE() << "no S-box " << name;
    std::abort();
}

std::string streebog_digest(unsigned bits, const bytes& m, size_t piece)
{
    streebog s;
    // The length is given in bytes: 512 bits become 64, 256 become 32. The out buffer below fits
    // the larger one.
    s.init(bits / 8);
    in_pieces(m.size(), piece, [&](size_t off, size_t n) { s.update(m.data() + off, n); });
    uint8_t out[64];
    s.final(out);
    return hex(out, bits / 8);
}

// The two sums the sources use over many messages of the pattern 00 01 02 ...
std::string streebog_sum(unsigned bits, const std::string& method)
{
    const size_t size = bits / 8;
    uint8_t md[64];
    // Each call starts a fresh hash and overwrites the shared md, so the caller must use the
    // result before calling again. Only the first size bytes of md count.
    auto digest = [&](const uint8_t* p, size_t n) {
        streebog s;
        s.init(unsigned(size));
        s.update(p, n);
        s.final(md);
    };
    // Any other method name falls through to the engine sum below.
    if (method == "libgcrypt-xor") {
        // XOR of the digests of the first 0..288 bytes of the pattern.
        bytes buf(288), sum(size, 0);
        for (size_t i = 0; i < buf.size(); ++i)
            buf[i] = uint8_t(i);
        // The bound is inclusive: lengths 0 to 288 make 289 digests, the empty message among them.
        for (size_t len = 0; len <= buf.size(); ++len) {
            digest(buf.data(), len);
            for (size_t j = 0; j < size; ++j)
                sum[j] ^= md[j];
        }
        return hex(sum);
    }
    // engine-synthetic: the digests of the last and then the first 0..255 bytes of
    // 256 pattern bytes, hashed together; the same at 16 buffer offsets.
    std::string first;
    // Moves the same 256 bytes to a different start address each time, so a result that depends on
    // the alignment of the input shows up.
    for (size_t shift = 0; shift < 16; ++shift) {
        bytes buf(256 + shift);
        for (size_t i = 0; i < 256; ++i)
            buf[shift + i] = uint8_t(i);
        const uint8_t* p = buf.data() + shift;
        streebog all;
        all.init(unsigned(size));
        for (size_t len = 0; len < 256; ++len) {
            // Hashes the tail of the pattern: len 3 gives the bytes fd fe ff, and len 0 passes the
            // end pointer with nothing to read.
            digest(p + 256 - len, len);
            all.update(md, size);
        }
        for (size_t len = 0; len < 256; ++len) {
            digest(p, len);
            all.update(md, size);
        }
        // md can be reused for the outer result, as the last inner digest has already been
        // absorbed.
        all.final(md);
        const std::string h = hex(md, size);
        if (shift == 0)
            first = h;
        // This text can never equal a hex digest, so the comparison in StreebogSums fails and
        // prints the offset.
        if (h != first)
            return "differs at offset " + std::to_string(shift);
    }
    return first;
}

} // namespace

TEST(KnownAnswers, Streebog)
{
    const char* const* t = kat::streebog_kat;
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(rows(t, 4), 0u);
    for (; *t; t += 4) {
        const bytes m = message(t[2]);
        const unsigned bits = unsigned(std::atoi(t[1]));
        for (size_t piece : piece_sizes(m.size()))
            EXPECT_EQ(streebog_digest(bits, m, piece), t[3]) << t[0] << " (" << bits << "), pieces of " << piece;
    }
}

TEST(KnownAnswers, StreebogSums)
{
    for (const char* const* t = kat::streebog_sum_kat; *t; t += 4)
        EXPECT_EQ(streebog_sum(unsigned(std::atoi(t[1])), t[2]), t[3]) << t[0];
}

TEST(KnownAnswers, HmacStreebog256)
{
    for (const char* const* t = kat::hmac_streebog256_kat; *t; t += 4) {
        // Keys go through unhex, which knows no repeat counts: it would drop the '*' and read the
        // count as hex digits. They must be written out in full, while data may use "hex*n".
        const bytes key = unhex(t[1]), data = message(t[2]);
        for (size_t piece : piece_sizes(data.size())) {
            hmac_streebog256 h;
            h.init(key.data(), key.size());
            in_pieces(data.size(), piece, [&](size_t off, size_t n) { h.update(data.data() + off, n); });
            uint8_t out[32];
            h.final(out);
            EXPECT_EQ(hex(out, 32), t[3]) << t[0] << ", pieces of " << piece;
        }
    }
}

TEST(KnownAnswers, KdfGostr34112012256)
{
    for (const char* const* t = kat::kdf_gostr3411_2012_256_kat; *t; t += 5) {
        const bytes key = unhex(t[1]), label = unhex(t[2]), seed = unhex(t[3]);
        uint8_t out[32];
        // The key length is not passed, so a row must hold the whole key; label and seed carry
        // their own lengths.
        kdf_gostr3411_2012_256(key.data(), label.data(), label.size(), seed.data(), seed.size(), out);
        EXPECT_EQ(hex(out, 32), t[4]) << t[0];
    }
}

TEST(KnownAnswers, KuznyechikBlocks)
{
    for (const char* const* t = kat::kuznyechik_ecb_kat; *t; t += 4) {
        const bytes key = unhex(t[1]), pt = unhex(t[2]);
        kuznyechik_key k;
        k.set(key.data());
        // Separate buffers let the single-block and the multi-block path each be compared with the
        // table. The plaintext must be a multiple of 16 bytes, or the last single-block call would
        // run past its end.
        bytes one(pt.size()), many(pt.size());
        for (size_t b = 0; b < pt.size(); b += 16)
            k.encrypt_block(pt.data() + b, one.data() + b);
        // The last argument counts blocks, not bytes: 64 bytes of plaintext give 4.
        k.encrypt_blocks(pt.data(), many.data(), pt.size() / 16);
        EXPECT_EQ(hex(one), t[3]) << t[0] << ", block by block";
        EXPECT_EQ(hex(many), t[3]) << t[0] << ", several at once";
    }
}

TEST(KnownAnswers, MagmaBlocks)
{
    for (const char* const* t = kat::magma_ecb_kat; *t; t += 4) {
        const bytes key = unhex(t[1]), pt = unhex(t[2]), ct = unhex(t[3]);
        magma_key k;
        k.set(key.data());
        bytes out(pt.size()), back(pt.size());
        for (size_t b = 0; b < pt.size(); b += 8) {
            k.encrypt_block(pt.data() + b, out.data() + b);
            // Decrypts the table's ciphertext, not the output just produced, so matching mistakes
            // in the two directions cannot cancel out.
            k.decrypt_block(ct.data() + b, back.data() + b);
        }
        EXPECT_EQ(hex(out), t[3]) << t[0];
        EXPECT_EQ(hex(back), t[2]) << t[0] << ", decrypted";
    }
}

TEST(KnownAnswers, Gost28147Blocks)
{
    for (const char* const* t = kat::gost28147_ecb_kat; *t; t += 5) {
        const bytes key = unhex(t[2]), pt = unhex(t[3]), ct = unhex(t[4]);
        gost28147_key k;
        // The tables come from static storage or from the library and outlive k, whether or not k
        // keeps a reference to them.
        k.set(key.data(), sbox_tables(t[1]));
        bytes out(pt.size()), back(pt.size());
        for (size_t b = 0; b < pt.size(); b += 8) {
            k.encrypt_block(pt.data() + b, out.data() + b);
            k.decrypt_block(ct.data() + b, back.data() + b);
        }
        EXPECT_EQ(hex(out), t[4]) << t[0];
        EXPECT_EQ(hex(back), t[3]) << t[0] << ", decrypted";
    }
}

TEST(KnownAnswers, Gost28147Cnt)
{
    for (const char* const* t = kat::gost28147_cnt_kat; *t; t += 7) {
        const bytes key = unhex(t[3]), iv = unhex(t[4]), pt = message(t[5]);
        for (size_t piece : piece_sizes(pt.size())) {
            gost28147_cnt c;
            // Exactly "1" turns key meshing on; any other string turns it off.
            c.init(key.data(), iv.data(), std::strcmp(t[2], "1") == 0, sbox_tables(t[1]));
            bytes out(pt.size());
            in_pieces(pt.size(), piece, [&](size_t off, size_t n) { c.update(pt.data() + off, out.data() + off, n); });
            // A plain comparison would not do here, since the 5 MiB row lists just the last 16
            // bytes of its output.
            EXPECT_TRUE(matches(t[6], hex(out))) << t[0] << ", pieces of " << piece;
        }
    }
}

TEST(KnownAnswers, Gost28147Imit)
{
    for (const char* const* t = kat::gost28147_imit_kat; *t; t += 6) {
        const bytes key = unhex(t[3]), m = message(t[4]);
        // Two hex digits make a byte, so "f81f08a3" asks for 4 bytes. The longest rows ask for 8,
        // which is all the mac buffer holds.
        const size_t mac_len = std::strlen(t[5]) / 2;
        for (size_t piece : piece_sizes(m.size())) {
            gost28147_imit c;
            c.init(key.data(), std::strcmp(t[2], "1") == 0, sbox_tables(t[1]));
            in_pieces(m.size(), piece, [&](size_t off, size_t n) { c.update(m.data() + off, n); });
            uint8_t mac[8];
            c.final(mac, mac_len);
            EXPECT_EQ(hex(mac, mac_len), t[5]) << t[0] << ", pieces of " << piece;
        }
    }
}

// Serves both ciphers, whose init calls take the same arguments. The section size is in bytes;
// with a section of 32, pieces of 7 or 13 straddle the points where the key changes.
template <class Ctr>
void check_ctr_table(const char* const* t)
{
    for (; *t; t += 6) {
        const bytes key = unhex(t[1]), iv = unhex(t[2]), pt = message(t[4]);
        for (size_t piece : piece_sizes(pt.size())) {
            Ctr c;
            c.init(key.data(), iv.data(), size_t(std::atoi(t[3])));
            bytes out(pt.size());
            in_pieces(pt.size(), piece, [&](size_t off, size_t n) { c.update(pt.data() + off, out.data() + off, n); });
            EXPECT_TRUE(matches(t[5], hex(out))) << t[0] << ", pieces of " << piece << ": " << hex(out);
        }
    }
}

TEST(KnownAnswers, KuznyechikCtr)
{
    check_ctr_table<kuznyechik_ctr>(kat::kuznyechik_ctr_kat);
}

TEST(KnownAnswers, MagmaCtr)
{
    check_ctr_table<magma_ctr>(kat::magma_ctr_kat);
}

// Returns the MAC cut to mac_len bytes, which must not exceed the 16-byte buffer.
template <class Omac>
std::string omac(const bytes& key, const bytes& m, size_t piece, size_t mac_len)
{
    Omac c;
    c.init(key.data());
    in_pieces(m.size(), piece, [&](size_t off, size_t n) { c.update(m.data() + off, n); });
    uint8_t mac[16];
    c.final(mac, mac_len);
    return hex(mac, mac_len);
}

TEST(KnownAnswers, Omac)
{
    for (const char* const* t = kat::omac_kat; *t; t += 5) {
        const bytes key = unhex(t[2]), m = message(t[3]);
        const size_t mac_len = std::strlen(t[4]) / 2;
        // Any cipher name but "kuznyechik" is run as Magma.
        const bool kuz = std::strcmp(t[1], "kuznyechik") == 0;
        for (size_t piece : piece_sizes(m.size()))
            EXPECT_EQ(kuz ? omac<kuznyechik_omac>(key, m, piece, mac_len) : omac<magma_omac>(key, m, piece, mac_len),
                      t[4])
                << t[0] << ", pieces of " << piece;
    }
}

TEST(KnownAnswers, AcpkmKeys)
{
    for (const char* const* t = kat::acpkm_key_kat; *t; t += 5) {
        // Not const, because each ACPKM step replaces the key in place. The row holds the first
        // key, so 2 steps give K3.
        bytes key = unhex(t[2]);
        for (int i = std::atoi(t[3]); i > 0; --i)
            std::strcmp(t[1], "kuznyechik") == 0 ? kuznyechik_acpkm(key.data()) : magma_acpkm(key.data());
        EXPECT_EQ(hex(key), t[4]) << t[0];
    }
}

// Every update takes a null pointer with no length (as EVP hands an empty buffer).
TEST(KnownAnswers, EmptyUpdatesWithNullPointersChangeNothing)
{
    const bytes key(32, 0x5a);
    streebog s;
    s.init(32);
    s.update(nullptr, 0);
    uint8_t out[64];
    s.final(out);
    // The same value as the 256-bit zero length row of the Streebog table.
    EXPECT_EQ(hex(out, 32), "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb");

    hmac_streebog256 h;
    h.init(nullptr, 0);
    h.update(nullptr, 0);
    h.final(out);
    hmac_streebog256 h2;
    // Compares a null key with a real pointer, both of length 0: the byte itself must not affect
    // the MAC. h2 also skips update altogether, so an empty update must equal none.
    const uint8_t zero_key[1] = {0};
    h2.init(zero_key, 0);
    uint8_t out2[32];
    h2.final(out2);
    EXPECT_EQ(hex(out, 32), hex(out2, 32));

    gost28147_imit m;
    m.init(key.data());
    m.update(nullptr, 0);
    uint8_t mac[4];
    m.final(mac, 4);
    // With no data the MAC is all zeros, as in the "no data" row of the IMIT table, whatever the
    // key.
    EXPECT_EQ(hex(mac, 4), "00000000");

    // For the OMAC and counter contexts no output is compared; the check is that the empty calls
    // return normally.
    kuznyechik_omac ko;
    ko.init(key.data());
    ko.update(nullptr, 0);
    magma_omac mo;
    mo.init(key.data());
    mo.update(nullptr, 0);

    kuznyechik_ctr kc;
    // The 32 key bytes double as the IV, since its value does not matter when nothing is
    // encrypted. The nonzero section size takes the empty update through the ACPKM setup too.
    kc.init(key.data(), key.data(), kuznyechik_tls_section);
    kc.update(nullptr, nullptr, 0);
    gost28147_cnt gc;
    gc.init(key.data(), key.data());
    gc.update(nullptr, nullptr, 0);
}
