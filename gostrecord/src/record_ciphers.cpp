// The record ciphers: Kuznyechik and Magma in CTR-ACPKM with TLSTREE keys, GOST 28147-89 in
// counter mode with key meshing. Controls as the GOST engine answers them:
//   EVP_CTRL_TLSTREE (arg 0, or 1 = the sequence number is one ahead): key = TLSTREE(root, seq),
//     counter = IV + seq in the IV's width, keystream and ACPKM section restart;
//   EVP_CTRL_KEY_MESH: ACPKM section size (a positive multiple of the block), or for 28147
//     0 = meshing off, 1024 = on (the default);
//   EVP_CTRL_RAND_KEY: a random key.
// Anything else hands the context to the GOST engine while no data has gone through it.
//
// A Kuznyechik or Magma context fresh from its TLSTREE control takes the keystream its write MAC
// prepared for the record when it was made from exactly this context's parameters
// (record_pairing.h); the counter state then catches up only if more data follows. A 28147 write
// context takes it when it was made from exactly its current counter state. A Kuznyechik or Magma
// read context paired with its MAC decrypts a record and runs its MAC chain in one pass.
#include "engine_layout.h"
#include "record_pairing.h"

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/record_seal.h"
#include "gostcrypto/tlstree.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace gostrecord::detail {

const int record_cipher_nids[3] = {NID_kuznyechik_ctr_acpkm, NID_magma_ctr_acpkm, NID_gost89_cnt_12};

namespace {

enum class algorithm { kuznyechik, magma, gost89 };

struct cipher_info
{
    int nid;
    algorithm alg;
    std::size_t iv_len;
    std::size_t block;
    std::size_t default_section;
    const EVP_CIPHER* engine = nullptr;
    std::size_t region = 0;
    EVP_CIPHER* ours = nullptr;
};

cipher_info infos[] = {
    {NID_kuznyechik_ctr_acpkm, algorithm::kuznyechik, 8, 16, gostcrypto::kuznyechik_tls_section},
    {NID_magma_ctr_acpkm, algorithm::magma, 4, 8, gostcrypto::magma_tls_section},
    {NID_gost89_cnt_12, algorithm::gost89, 8, 8, 0},
};

struct cipher_state
{
    bool ready;       // defaults set (the block arrives zeroed)
    bool handed_over; // the GOST engine's functions run this context
    bool engine_live; // the engine's init has run on its region
    bool keyed;
    bool started; // data went through, or a record key replaced the root key
    bool meshing; // 28147 key meshing
    int enc;
    std::size_t section; // ACPKM section size
    unsigned char key[32];
    unsigned char iv[8];
    gostcrypto::tlstree tree;
    std::uint64_t record_seq; // of the last TLSTREE control
    bool record_fresh;        // no data went through since that control
    std::size_t behind;       // bytes a prepared keystream covered that the counter state has not run
    std::uint64_t identity;   // what its paired MAC finds it by
    bool counter_paired;      // 28147: leaves its state for the MAC after every call
    union {
        gostcrypto::kuznyechik_ctr kuznyechik;
        gostcrypto::magma_ctr magma;
        gostcrypto::gost28147_cnt cnt;
    };
};

const cipher_info& info_of(const EVP_CIPHER_CTX* ctx)
{
    const int nid = EVP_CIPHER_CTX_nid(ctx);
    for (const cipher_info& info : infos)
        if (info.nid == nid)
            return info;
    return infos[0]; // unreachable: only our three ciphers carry these functions
}

cipher_state& state_of(EVP_CIPHER_CTX* ctx, const cipher_info& info)
{
    auto* data = static_cast<unsigned char*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
    return *reinterpret_cast<cipher_state*>(data + info.region);
}

void restart(const cipher_info& info, cipher_state& s, const unsigned char* key, const unsigned char* iv)
{
    s.record_fresh = false;
    s.behind = 0;
    switch (info.alg) {
    case algorithm::kuznyechik:
        s.kuznyechik.init(key, iv, s.section);
        break;
    case algorithm::magma:
        s.magma.init(key, iv, s.section);
        break;
    case algorithm::gost89:
        s.cnt.init(key, iv, s.meshing);
        break;
    }
}

bool hand_over(EVP_CIPHER_CTX* ctx, const cipher_info& info, cipher_state& s)
{
    if (s.handed_over)
        return true;
    if (s.started)
        return false;
    if (EVP_CIPHER_meth_get_init(info.engine)(ctx, s.keyed ? s.key : nullptr, s.iv, s.enc) <= 0)
        return false;
    s.engine_live = true;
    s.handed_over = true;
    return true;
}

int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc)
{
    const cipher_info& info = info_of(ctx);
    cipher_state& s = state_of(ctx, info);
    if (s.handed_over)
        return EVP_CIPHER_meth_get_init(info.engine)(ctx, key, iv, enc);
    if (!s.ready) {
        s.ready = true;
        s.section = info.default_section;
        s.meshing = true;
    }
    s.enc = enc;
    if (s.identity == 0)
        s.identity = new_cipher_identity();
    if (iv)
        std::memcpy(s.iv, iv, info.iv_len);
    if (key) {
        std::memcpy(s.key, key, sizeof s.key);
        s.keyed = true;
        if (info.alg != algorithm::gost89)
            s.tree.init(info.alg == algorithm::kuznyechik ? gostcrypto::tlstree_suite::kuznyechik
                                                          : gostcrypto::tlstree_suite::magma,
                        key);
    }
    if (s.keyed)
        restart(info, s, s.key, s.iv);
    if (s.counter_paired)
        leave_counter(s.identity, s.cnt);
    s.started = false;
    s.record_fresh = false;
    return 1;
}

keystream_source source_of(const cipher_info& info, const cipher_state& s)
{
    keystream_source k{};
    k.suite = info.alg == algorithm::kuznyechik ? ctr_suite::kuznyechik : ctr_suite::magma;
    std::memcpy(k.root, s.key, sizeof k.root);
    std::memcpy(k.iv, s.iv, info.iv_len);
    k.section = s.section;
    return k;
}

void run_counter(const cipher_info& info, cipher_state& s, const unsigned char* in, unsigned char* out, size_t len)
{
    if (info.alg == algorithm::kuznyechik)
        s.kuznyechik.update(in, out, len);
    else
        s.magma.update(in, out, len);
}

void xor_into(unsigned char* out, const unsigned char* in, const unsigned char* stream, std::size_t len)
{
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, stream + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < len; ++i)
        out[i] = static_cast<unsigned char>(in[i] ^ stream[i]);
}

// The counter state runs over the bytes a prepared keystream covered.
void catch_up(const cipher_info& info, cipher_state& s)
{
    unsigned char zeros[512];
    while (s.behind > 0) {
        const std::size_t n = std::min(s.behind, sizeof zeros);
        std::memset(zeros, 0, n);
        run_counter(info, s, zeros, zeros, n);
        s.behind -= n;
    }
    OPENSSL_cleanse(zeros, sizeof zeros);
}

// The record header the MAC most likely covers: application data, TLS 1.2, this length.
void expected_header(unsigned char* header, std::uint64_t seq, std::size_t fragment_len)
{
    store_be64(seq, header);
    header[8] = 23;
    header[9] = 3;
    header[10] = 3;
    header[11] = static_cast<unsigned char>(fragment_len >> 8);
    header[12] = static_cast<unsigned char>(fragment_len);
}

// The record just opened in one pass becomes this thread's, with a copy of its plaintext for the MAC
// context to compare (record_pairing.h).
void keep_opened(opened_record& o, shared_tree* mac_tree, std::uint64_t seq, const unsigned char* fragment,
                 std::size_t fragment_len)
{
    std::memcpy(o.plaintext, fragment, fragment_len);
    hold(mac_tree);
    o.tree = mac_tree;
    o.seq = seq;
    o.fragment = fragment;
    o.len = fragment_len;
    o.valid = true;
}

// Decrypts a whole record fresh from its TLSTREE control and runs the paired MAC's chain over the
// header it most likely has and the plaintext beside it, for the MAC context to take (record_pairing.h).
void open_with_mac(const cipher_info& info, cipher_state& s, shared_tree* mac_tree, unsigned char* out,
                   const unsigned char* in, size_t len)
{
    const std::size_t mac_len = info.block; // the suites' full-block MAC
    opened_record& o = opened();
    discard(o);
    const std::size_t fragment_len = len - mac_len;
    expected_header(o.header, s.record_seq, fragment_len);
    const unsigned char* mac_key = mac_tree->tree.key(s.record_seq);
    if (info.alg == algorithm::kuznyechik) {
        o.kuznyechik.init(mac_key);
        gostcrypto::kuznyechik_open_record(o.kuznyechik, s.kuznyechik, o.header, in, out, fragment_len);
        o.suite = record_suite::kuznyechik;
    } else {
        o.magma.init(mac_key);
        gostcrypto::magma_open_record(o.magma, s.magma, o.header, in, out, fragment_len);
        o.suite = record_suite::magma;
    }
    keep_opened(o, mac_tree, s.record_seq, out, fragment_len);
}

// A CTR-ACPKM decryption: in one pass with the MAC chain when paired with its MAC and the call is a
// whole record in place, otherwise the counter; it leaves a note for the MAC context to pair with.
int ctr_open(const cipher_info& info, cipher_state& s, unsigned char* out, const unsigned char* in, size_t len,
             bool fresh)
{
    shared_tree* mac_tree = fresh && out == in ? paired_reader(s.identity) : nullptr;
    if (mac_tree && len > info.block && len <= max_prepared) {
        open_with_mac(info, s, mac_tree, out, in, len);
    } else {
        catch_up(info, s);
        run_counter(info, s, in, out, len);
    }
    if (fresh && out == in)
        note_open(s.identity, info.alg == algorithm::kuznyechik ? record_suite::kuznyechik : record_suite::magma,
                  s.record_seq, out, len);
    return static_cast<int>(len);
}

// A CTR-ACPKM call: the prepared keystream when it is this record's, otherwise the counter; an
// in-place call that covers exactly the fragment and MAC a MAC context just wrote pairs the two.
int ctr_do(const cipher_info& info, cipher_state& s, unsigned char* out, const unsigned char* in, size_t len)
{
    const bool fresh = s.record_fresh;
    s.record_fresh = false;
    if (s.enc != 1)
        return ctr_open(info, s, out, in, len, fresh);
    if (!fresh) {
        catch_up(info, s);
        run_counter(info, s, in, out, len);
        return static_cast<int>(len);
    }
    prepared_keystream& p = prepared();
    const keystream_source mine = source_of(info, s);
    if (p.valid && !p.counter && p.seq == s.record_seq && len <= p.len && p.source == mine) {
        xor_into(out, in, p.bytes, len);
        discard(p);
        release(take_note(s.record_seq, out, in, len));
        s.behind = len;
        count_fused_record();
        return static_cast<int>(len);
    }
    discard(p);
    run_counter(info, s, in, out, len);
    if (shared_tree* t = take_note(s.record_seq, out, in, len)) {
        t->cipher = mine;
        t->cipher_tree.init(info.alg == algorithm::kuznyechik ? gostcrypto::tlstree_suite::kuznyechik
                                                              : gostcrypto::tlstree_suite::magma,
                            s.key);
        t->paired = true;
        release(t);
    }
    return static_cast<int>(len);
}

// A 28147 decryption: in one pass with the MAC chain when paired with a read MAC that left its state
// on this thread and the call is in place, otherwise the counter; it leaves a note for the MAC
// context to pair with.
int counter_open(cipher_state& s, unsigned char* out, const unsigned char* in, size_t len)
{
    constexpr std::size_t mac_len = 4;
    const shared_tree* mac_tree = out == in ? paired_reader(s.identity) : nullptr;
    const imit_snapshot* mac = mac_tree ? find_imit(mac_tree) : nullptr;
    if (mac && len > mac_len && len <= max_prepared) {
        opened_record& o = opened();
        discard(o);
        const std::size_t fragment_len = len - mac_len;
        expected_header(o.header, mac->next_seq, fragment_len);
        o.imit_before = mac->imit;
        o.imit = mac->imit;
        gostcrypto::gost28147_open_record(o.imit, s.cnt, o.header, in, out, fragment_len);
        o.suite = record_suite::gost89;
        keep_opened(o, mac->tree, mac->next_seq, out, fragment_len);
    } else {
        s.cnt.update(in, out, len);
    }
    if (out == in)
        note_open(s.identity, record_suite::gost89, 0, out, len);
    return 1; // as the engine answers for 28147
}

// A 28147 call: the prepared keystream when it was made from this very counter state for exactly
// this call, otherwise the counter; an in-place write that covers exactly the fragment and MAC a MAC
// context just wrote pairs the two.
int counter_do(cipher_state& s, unsigned char* out, const unsigned char* in, size_t len)
{
    if (s.enc != 1)
        return counter_open(s, out, in, len);
    prepared_keystream& p = prepared();
    if (s.enc == 1 && p.valid && p.counter && p.len == len && same_counter(p.counter_before, s.cnt)) {
        xor_into(out, in, p.bytes, len);
        s.cnt = p.counter_after;
        discard(p);
        release(take_note(0, out, in, len));
        count_fused_record();
    } else {
        if (p.valid && p.counter)
            discard(p);
        s.cnt.update(in, out, len);
        if (shared_tree* t = s.enc == 1 ? take_note(0, out, in, len) : nullptr) {
            t->counter_cipher = s.identity;
            t->counter_paired = true;
            s.counter_paired = true;
            release(t);
        }
    }
    if (s.counter_paired)
        leave_counter(s.identity, s.cnt);
    return 1; // as the engine answers for 28147
}

int cipher_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len)
{
    const cipher_info& info = info_of(ctx);
    cipher_state& s = state_of(ctx, info);
    if (s.handed_over)
        return EVP_CIPHER_meth_get_do_cipher(info.engine)(ctx, out, in, len);
    if (!s.keyed)
        return 0;
    s.started = true;
    // As the engine answers: the CTR-ACPKM ciphers the byte count, 28147 success.
    return info.alg == algorithm::gost89 ? counter_do(s, out, in, len) : ctr_do(info, s, out, in, len);
}

int apply_tlstree(const cipher_info& info, cipher_state& s, int arg, const unsigned char* seq_bytes)
{
    if (arg != 0 && arg != 1)
        return -1;
    if (!s.keyed)
        return 1;
    const std::uint64_t seq = load_be64(seq_bytes) - static_cast<std::uint64_t>(arg);
    unsigned char iv[8];
    gostcrypto::tls_record_iv(s.iv, info.iv_len, seq, iv);
    restart(info, s, s.tree.key(seq), iv);
    s.started = true;
    s.record_seq = seq;
    s.record_fresh = true;
    return 1;
}

int cipher_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr)
{
    const cipher_info& info = info_of(ctx);
    cipher_state& s = state_of(ctx, info);
    if (!s.handed_over) {
        if (type == EVP_CTRL_TLSTREE && info.alg != algorithm::gost89 && ptr)
            return apply_tlstree(info, s, arg, static_cast<const unsigned char*>(ptr));
        if (type == EVP_CTRL_KEY_MESH && info.alg != algorithm::gost89 && arg > 0 &&
            static_cast<std::size_t>(arg) % info.block == 0) {
            catch_up(info, s); // bytes already covered ran under the old section size
            s.section = static_cast<std::size_t>(arg);
            if (info.alg == algorithm::kuznyechik)
                s.kuznyechik.section = s.section;
            else
                s.magma.section = s.section;
            return 1;
        }
        if (type == EVP_CTRL_KEY_MESH && info.alg == algorithm::kuznyechik)
            return 0; // the engine refuses other section sizes for Kuznyechik too
        if (type == EVP_CTRL_KEY_MESH && info.alg == algorithm::gost89 && (arg == 0 || arg == 1024)) {
            s.meshing = arg != 0;
            s.cnt.meshing = s.meshing;
            if (s.counter_paired)
                leave_counter(s.identity, s.cnt);
            return 1;
        }
        if (type == EVP_CTRL_RAND_KEY && ptr)
            return RAND_priv_bytes(static_cast<unsigned char*>(ptr), EVP_CIPHER_CTX_key_length(ctx)) > 0 ? 1 : 0;
        if (!hand_over(ctx, info, s))
            return 0;
    }
    auto ctrl = EVP_CIPHER_meth_get_ctrl(info.engine);
    return ctrl ? ctrl(ctx, type, arg, ptr) : -1;
}

int cipher_cleanup(EVP_CIPHER_CTX* ctx)
{
    const cipher_info& info = info_of(ctx);
    cipher_state& s = state_of(ctx, info);
    int result = 1;
    if (s.engine_live) {
        auto cleanup = EVP_CIPHER_meth_get_cleanup(info.engine);
        if (cleanup)
            result = cleanup(ctx);
    }
    if (s.counter_paired)
        forget_counter(s.identity);
    forget_reader(s.identity);
    OPENSSL_cleanse(&s, sizeof s);
    return result;
}

int cipher_set_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params)
{
    const cipher_info& info = info_of(ctx);
    auto f = EVP_CIPHER_meth_get_set_asn1_params(info.engine);
    return f && hand_over(ctx, info, state_of(ctx, info)) ? f(ctx, params) : -1;
}

int cipher_get_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params)
{
    const cipher_info& info = info_of(ctx);
    auto f = EVP_CIPHER_meth_get_get_asn1_params(info.engine);
    return f && hand_over(ctx, info, state_of(ctx, info)) ? f(ctx, params) : -1;
}

EVP_CIPHER* build(cipher_info& info, ENGINE* gost)
{
    info.engine = ENGINE_get_cipher(gost, info.nid);
    if (!info.engine || EVP_CIPHER_iv_length(info.engine) != static_cast<int>(info.iv_len))
        return nullptr;
    info.region = engine_region(static_cast<std::size_t>(EVP_CIPHER_impl_ctx_size(info.engine)));
    EVP_CIPHER* c =
        EVP_CIPHER_meth_new(info.nid, EVP_CIPHER_block_size(info.engine), EVP_CIPHER_key_length(info.engine));
    if (!c)
        return nullptr;
    if (EVP_CIPHER_meth_set_iv_length(c, EVP_CIPHER_iv_length(info.engine)) != 1 ||
        EVP_CIPHER_meth_set_flags(c, EVP_CIPHER_flags(info.engine)) != 1 ||
        EVP_CIPHER_meth_set_impl_ctx_size(c, static_cast<int>(info.region + sizeof(cipher_state))) != 1 ||
        EVP_CIPHER_meth_set_init(c, cipher_init) != 1 || EVP_CIPHER_meth_set_do_cipher(c, cipher_do) != 1 ||
        EVP_CIPHER_meth_set_cleanup(c, cipher_cleanup) != 1 || EVP_CIPHER_meth_set_ctrl(c, cipher_ctrl) != 1 ||
        EVP_CIPHER_meth_set_set_asn1_params(c, cipher_set_asn1) != 1 ||
        EVP_CIPHER_meth_set_get_asn1_params(c, cipher_get_asn1) != 1) {
        EVP_CIPHER_meth_free(c);
        return nullptr;
    }
    return c;
}

} // namespace

const EVP_CIPHER* record_cipher(ENGINE* gost, int nid)
{
    static std::once_flag once;
    std::call_once(once, [gost] {
        for (cipher_info& info : infos)
            info.ours = build(info, gost);
    });
    for (const cipher_info& info : infos)
        if (info.nid == nid)
            return info.ours;
    return nullptr;
}

} // namespace gostrecord::detail
