// The record MACs: OMAC of Kuznyechik and Magma with TLSTREE keys, GOST 28147-89 IMIT with key
// meshing. Controls as the GOST engine answers them:
//   0x1004 (set key): arg 32 = the key itself; arg 0 = the engine's MAC key object, whose key
//     follows a leading int (what libssl's EVP_PKEY_new_mac_key path hands over); sets
//     EVP_MD_CTX_FLAG_NO_INIT, so that the init EVP runs next keeps the key;
//   EVP_MD_CTRL_XOF_LEN: output length, 1 up to the block size;
//   EVP_MD_CTRL_TLSTREE (Kuznyechik, Magma): restart the MAC with TLSTREE(root, seq).
// Our state serves only contexts keyed through that control (the record layer). The engine's key
// exchange initialises the same digest and keys it through its own internal control, which
// writes the engine's layout: such contexts stay with the engine's functions throughout.
//
// Our functions can also be reached through a context whose digest is the engine's: libssl and the
// engine call the requested digest (ours, by name) while EVP picked the implementation from the
// default digest engine, which a later ENGINE_set_default of the GOST engine gives back to it. Such a
// context holds the engine's layout alone and goes to the engine's functions.
//
// libssl keeps one keyed context per direction and copies it for every record before the
// TLSTREE control, so the derived levels live in an object that all copies share. That object also
// knows the write cipher the records were seen encrypted by, so that the fragment's update can make
// the record's keystream in the same pass (record_pairing.h).
#include "engine_layout.h"
#include "record_pairing.h"

#include "gostcrypto/gost28147.h"
#include "gostcrypto/omac.h"
#include "gostcrypto/record_seal.h"
#include "gostcrypto/tlstree.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace gostrecord::detail {

const int record_mac_nids[3] = {NID_kuznyechik_mac, NID_magma_mac, NID_gost_mac_12};

namespace {

constexpr int md_ctrl_set_key = EVP_MD_CTRL_ALG_CTRL + 4;

enum class algorithm { kuznyechik, magma, imit };

struct mac_info
{
    int nid;
    algorithm alg;
    unsigned max_len; // longest output the length control accepts
    const EVP_MD* engine = nullptr;
    std::size_t region = 0;
    unsigned size = 0;
    EVP_MD* ours = nullptr;
};

mac_info infos[] = {
    {NID_kuznyechik_mac, algorithm::kuznyechik, 16},
    {NID_magma_mac, algorithm::magma, 8},
    {NID_gost_mac_12, algorithm::imit, 8},
};

struct mac_state
{
    bool ours;        // keyed through our control: our functions run it
    bool engine_live; // the engine's init has run on its region
    bool absorbed;    // data went in, or a record key replaced the root key
    unsigned out_len;
    unsigned char key[32];
    shared_tree* tree;
    // The record of the last TLSTREE control: its number, whether nothing went in since, and its
    // header when held back for the fragment's update, then where that fragment was.
    std::uint64_t record_seq;
    bool record_fresh;
    bool header_held;
    unsigned char header[13];
    const unsigned char* fragment;
    std::size_t fragment_len;
    union {
        gostcrypto::kuznyechik_omac kuznyechik;
        gostcrypto::magma_omac magma;
        gostcrypto::gost28147_imit imit;
    };
};

const mac_info& info_of(const EVP_MD_CTX* ctx)
{
    const int nid = EVP_MD_type(EVP_MD_CTX_md(ctx));
    for (const mac_info& info : infos)
        if (info.nid == nid)
            return info;
    return infos[0]; // unreachable: only our three digests carry these functions
}

int mac_update(EVP_MD_CTX* ctx, const void* data, size_t len);

void absorb(const mac_info& info, mac_state& s, const unsigned char* bytes, std::size_t len)
{
    switch (info.alg) {
    case algorithm::kuznyechik:
        s.kuznyechik.update(bytes, len);
        break;
    case algorithm::magma:
        s.magma.update(bytes, len);
        break;
    case algorithm::imit:
        s.imit.update(bytes, len);
        break;
    }
    s.absorbed = true;
}

// A header held back for the fragment goes in when anything else comes first.
void flush_header(const mac_info& info, mac_state& s)
{
    if (!s.header_held)
        return;
    s.header_held = false;
    absorb(info, s, s.header, sizeof s.header);
}

// The 28147 suite: the held header and this fragment into the MAC, the next keystream of the paired
// cipher beside them, from the state it left on this thread (none: the ordinary way).
void absorb_with_counter(const mac_info& info, mac_state& s, const unsigned char* fragment, std::size_t len)
{
    const counter_snapshot* snapshot = find_counter(s.tree->counter_cipher);
    if (!snapshot) {
        absorb(info, s, s.header, sizeof s.header);
        absorb(info, s, fragment, len);
        return;
    }
    prepared_keystream& p = prepared();
    discard(p);
    p.counter_before = snapshot->cnt;
    p.counter_after = snapshot->cnt;
    gostcrypto::gost28147_absorb_record(s.imit, p.counter_after, s.header, fragment, len, p.bytes);
    p.counter = true;
    p.len = len + info.size;
    p.valid = true;
    s.absorbed = true;
}

// The held header and this fragment into the MAC, the record's keystream beside them, under the
// paired cipher's parameters for this record number.
void absorb_with_keystream(const mac_info& info, mac_state& s, const unsigned char* fragment, std::size_t len)
{
    if (info.alg == algorithm::imit) {
        absorb_with_counter(info, s, fragment, len);
        return;
    }
    prepared_keystream& p = prepared();
    discard(p);
    const keystream_source source = s.tree->cipher;
    const unsigned char* enc_key = s.tree->cipher_tree.key(s.record_seq);
    unsigned char iv[8] = {};
    if (info.alg == algorithm::kuznyechik) {
        gostcrypto::tls_record_iv(source.iv, 8, s.record_seq, iv);
        gostcrypto::kuznyechik_absorb_record(s.kuznyechik, enc_key, iv, source.section, s.header, fragment, len,
                                             p.bytes);
    } else {
        gostcrypto::tls_record_iv(source.iv, 4, s.record_seq, iv);
        gostcrypto::magma_absorb_record(s.magma, enc_key, iv, source.section, s.header, fragment, len, p.bytes);
    }
    p.source = source;
    p.seq = s.record_seq;
    p.len = len + info.size;
    p.valid = true;
    s.absorbed = true;
}

record_suite suite_of(const mac_info& info)
{
    return info.alg == algorithm::kuznyechik ? record_suite::kuznyechik
           : info.alg == algorithm::magma    ? record_suite::magma
                                             : record_suite::gost89;
}

// A record the paired read cipher opened in one pass: its MAC state in place of the header's and this
// fragment's updates, when it was made from exactly this key, record, header and fragment.
bool take_opened(const mac_info& info, mac_state& s, const unsigned char* fragment, std::size_t len)
{
    opened_record& o = opened();
    if (!o.valid)
        return false;
    const record_suite suite = suite_of(info);
    // The 28147 MAC has no record number of its own: its whole state stands for the record.
    const bool same_start = suite == record_suite::gost89 ? same_imit(o.imit_before, s.imit) : o.seq == s.record_seq;
    const bool same = o.tree == s.tree && same_start && o.suite == suite && o.fragment == fragment && o.len == len &&
                      std::memcmp(o.header, s.header, sizeof s.header) == 0 &&
                      std::memcmp(o.plaintext, fragment, len) == 0;
    if (same) {
        if (suite == record_suite::kuznyechik)
            s.kuznyechik = o.kuznyechik;
        else if (suite == record_suite::magma)
            s.magma = o.magma;
        else
            s.imit = o.imit;
        s.absorbed = true;
        count_fused_open();
    }
    discard(o);
    return same;
}

// Whether EVP runs this context on our digest (and so allocated our layout).
bool runs_ours(const EVP_MD_CTX* ctx)
{
    return EVP_MD_CTX_update_fn(const_cast<EVP_MD_CTX*>(ctx)) == mac_update;
}

mac_state& state_of(EVP_MD_CTX* ctx, const mac_info& info)
{
    return *reinterpret_cast<mac_state*>(static_cast<unsigned char*>(EVP_MD_CTX_md_data(ctx)) + info.region);
}

void release_tree(mac_state& s)
{
    release(s.tree);
    s.tree = nullptr;
}

void start(const mac_info& info, mac_state& s, const unsigned char* key)
{
    s.record_fresh = false;
    s.header_held = false;
    s.fragment = nullptr;
    switch (info.alg) {
    case algorithm::kuznyechik:
        s.kuznyechik.init(key);
        break;
    case algorithm::magma:
        s.magma.init(key);
        break;
    case algorithm::imit:
        s.imit.init(key);
        break;
    }
}

bool key_ours(const mac_info& info, mac_state& s, const unsigned char* key)
{
    release_tree(s);
    s.tree = new (std::nothrow) shared_tree{};
    if (!s.tree)
        return false;
    s.tree->refs = 1;
    s.tree->paired = false;
    s.tree->counter_paired = false;
    s.tree->reader_paired = false;
    if (info.alg != algorithm::imit) {
        s.tree->tree.init(info.alg == algorithm::kuznyechik ? gostcrypto::tlstree_suite::kuznyechik
                                                            : gostcrypto::tlstree_suite::magma,
                          key);
    }
    std::memcpy(s.key, key, sizeof s.key);
    s.ours = true;
    s.absorbed = false;
    s.out_len = info.size;
    start(info, s, key);
    return true;
}

int engine_init(EVP_MD_CTX* ctx, const mac_info& info, mac_state& s)
{
    const int result = EVP_MD_meth_get_init(info.engine)(ctx);
    s.engine_live = true;
    return result;
}

// Gives a context keyed by us to the engine, keyed alike; only before anything depends on our state.
bool hand_over(EVP_MD_CTX* ctx, const mac_info& info, mac_state& s)
{
    if (!s.ours)
        return true;
    if (s.absorbed)
        return false;
    if (!s.engine_live && engine_init(ctx, info, s) <= 0)
        return false;
    if (EVP_MD_meth_get_ctrl(info.engine)(ctx, md_ctrl_set_key, 32, s.key) <= 0)
        return false;
    release_tree(s);
    s.ours = false;
    return true;
}

int mac_init(EVP_MD_CTX* ctx)
{
    const mac_info& info = info_of(ctx);
    if (!runs_ours(ctx))
        return EVP_MD_meth_get_init(info.engine)(ctx);
    mac_state& s = state_of(ctx, info);
    // As the engine's: IMIT starts afresh under its key (libssl's EVP_DigestSignInit runs the
    // init after the set-key control), OMAC forgets its key.
    if (info.alg == algorithm::imit && s.ours) {
        s.absorbed = false;
        s.out_len = info.size;
        start(info, s, s.key);
        return 1;
    }
    release_tree(s);
    s.ours = false;
    s.absorbed = false;
    return engine_init(ctx, info, s);
}

int mac_update(EVP_MD_CTX* ctx, const void* data, size_t len)
{
    const mac_info& info = info_of(ctx);
    if (!runs_ours(ctx))
        return EVP_MD_meth_get_update(info.engine)(ctx, data, len);
    mac_state& s = state_of(ctx, info);
    if (!s.ours)
        return EVP_MD_meth_get_update(info.engine)(ctx, data, len);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The CTR_OMAC suites' header follows the record's TLSTREE control; the 28147 suite's MAC runs on.
    // A header still held is an empty record's (its MAC was finished on a copy): it goes in first.
    if (info.alg == algorithm::imit && s.header_held && len == sizeof s.header && s.header[11] == 0 &&
        s.header[12] == 0)
        flush_header(info, s);
    const bool header_next = info.alg == algorithm::imit ? !s.header_held && s.tree : s.record_fresh && s.tree;
    if (header_next && len == sizeof s.header) {
        std::memcpy(s.header, bytes, sizeof s.header);
        s.header_held = true;
        s.record_fresh = false;
        return 1;
    }
    s.record_fresh = false;
    if (s.header_held && len + info.size <= max_prepared && len == (std::size_t(s.header[11]) << 8 | s.header[12])) {
        s.header_held = false;
        const bool imit = info.alg == algorithm::imit;
        if (imit ? s.tree->counter_paired : s.tree->paired) {
            absorb_with_keystream(info, s, bytes, len);
        } else if (!take_opened(info, s, bytes, len)) {
            absorb(info, s, s.header, sizeof s.header);
            absorb(info, s, bytes, len);
            if (const std::uint64_t cipher =
                    take_open_note(suite_of(info), imit ? 0 : s.record_seq, bytes, len, info.size)) {
                pair_reader(cipher, s.tree);
                s.tree->reader_paired = imit;
            }
        }
        if (s.tree->reader_paired)
            leave_imit(s.tree, s.imit, load_be64(s.header) + 1);
        s.fragment = bytes;
        s.fragment_len = len;
        return 1;
    }
    flush_header(info, s);
    absorb(info, s, bytes, len);
    s.fragment = bytes;
    s.fragment_len = len;
    return 1;
}

int mac_final(EVP_MD_CTX* ctx, unsigned char* out)
{
    const mac_info& info = info_of(ctx);
    if (!runs_ours(ctx))
        return EVP_MD_meth_get_final(info.engine)(ctx, out);
    mac_state& s = state_of(ctx, info);
    if (!s.ours)
        return EVP_MD_meth_get_final(info.engine)(ctx, out);
    flush_header(info, s);
    if (s.tree && s.fragment)
        note_mac(s.tree, info.alg == algorithm::imit ? 0 : s.record_seq, s.fragment, s.fragment_len, out, s.out_len);
    switch (info.alg) {
    case algorithm::kuznyechik:
        s.kuznyechik.final(out, s.out_len);
        break;
    case algorithm::magma:
        s.magma.final(out, s.out_len);
        break;
    case algorithm::imit:
        s.imit.final(out, s.out_len);
        break;
    }
    s.absorbed = true;
    return 1;
}

int mac_copy(EVP_MD_CTX* to, const EVP_MD_CTX* from)
{
    // OpenSSL has already copied the whole block; pointers need their own treatment.
    const mac_info& info = info_of(from);
    if (!runs_ours(from)) {
        auto copy = EVP_MD_meth_get_copy(info.engine);
        return copy ? copy(to, from) : 1;
    }
    mac_state& s = state_of(to, info);
    hold(s.tree);
    if (s.engine_live) {
        auto copy = EVP_MD_meth_get_copy(info.engine);
        if (copy)
            return copy(to, from);
    }
    return 1;
}

int mac_cleanup(EVP_MD_CTX* ctx)
{
    const mac_info& info = info_of(ctx);
    if (!runs_ours(ctx)) {
        auto cleanup = EVP_MD_meth_get_cleanup(info.engine);
        return cleanup ? cleanup(ctx) : 1;
    }
    mac_state& s = state_of(ctx, info);
    int result = 1;
    if (s.engine_live) {
        auto cleanup = EVP_MD_meth_get_cleanup(info.engine);
        if (cleanup)
            result = cleanup(ctx);
    }
    release_tree(s);
    OPENSSL_cleanse(&s, sizeof s);
    return result;
}

// The key of a set-key control that we take, or nullptr when the engine should handle it.
const unsigned char* plain_key(const mac_info& info, int arg, const void* ptr)
{
    if (!ptr)
        return nullptr;
    const auto* p = static_cast<const unsigned char*>(ptr);
    if (arg == 32)
        return p;
    if (arg != 0)
        return nullptr;
    // The engine's MAC key object: a parameter set (an int, 0 = the suite's), the key, the MAC size (a
    // short int, followed by padding that nobody initialises).
    int params = 0;
    short size = 0;
    std::memcpy(&params, p, sizeof params);
    std::memcpy(&size, p + sizeof params + 32, sizeof size);
    if (params != 0 || (size != 0 && size != static_cast<int>(info.size)))
        return nullptr;
    return p + sizeof params;
}

int mac_ctrl(EVP_MD_CTX* ctx, int type, int arg, void* ptr)
{
    const mac_info& info = info_of(ctx);
    auto engine_ctrl = EVP_MD_meth_get_ctrl(info.engine);
    if (!runs_ours(ctx))
        return engine_ctrl(ctx, type, arg, ptr);
    mac_state& s = state_of(ctx, info);
    if (type == md_ctrl_set_key) {
        if (const unsigned char* key = plain_key(info, arg, ptr)) {
            if (!key_ours(info, s, key))
                return 0;
            // As the engine's control does: EVP_DigestInit_ex's own init would undo the key.
            EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
            return 1;
        }
        release_tree(s);
        s.ours = false;
        const int result = engine_ctrl(ctx, type, arg, ptr);
        s.engine_live = true; // the engine's set-key control runs the digest's init first
        return result;
    }
    if (s.ours) {
        if (type == EVP_MD_CTRL_XOF_LEN) {
            if (arg < 1 || static_cast<unsigned>(arg) > info.max_len)
                return 0;
            s.out_len = static_cast<unsigned>(arg);
            return 1;
        }
        if (type == EVP_MD_CTRL_TLSTREE) {
            if (info.alg == algorithm::imit || !s.tree || !ptr)
                return 0;
            const std::uint64_t seq = load_be64(static_cast<const unsigned char*>(ptr));
            start(info, s, s.tree->tree.key(seq));
            s.absorbed = true;
            s.record_seq = seq;
            s.record_fresh = true;
            return 1;
        }
        if (!hand_over(ctx, info, s))
            return 0;
    }
    return engine_ctrl(ctx, type, arg, ptr);
}

EVP_MD* build(mac_info& info, ENGINE* gost)
{
    info.engine = ENGINE_get_digest(gost, info.nid);
    if (!info.engine)
        return nullptr;
    info.region = engine_region(static_cast<std::size_t>(EVP_MD_meth_get_app_datasize(info.engine)));
    info.size = static_cast<unsigned>(EVP_MD_size(info.engine));
    EVP_MD* md = EVP_MD_meth_new(info.nid, EVP_MD_pkey_type(info.engine));
    if (!md)
        return nullptr;
    if (EVP_MD_meth_set_result_size(md, EVP_MD_size(info.engine)) != 1 ||
        EVP_MD_meth_set_input_blocksize(md, EVP_MD_block_size(info.engine)) != 1 ||
        EVP_MD_meth_set_flags(md, EVP_MD_flags(info.engine)) != 1 ||
        EVP_MD_meth_set_app_datasize(md, static_cast<int>(info.region + sizeof(mac_state))) != 1 ||
        EVP_MD_meth_set_init(md, mac_init) != 1 || EVP_MD_meth_set_update(md, mac_update) != 1 ||
        EVP_MD_meth_set_final(md, mac_final) != 1 || EVP_MD_meth_set_copy(md, mac_copy) != 1 ||
        EVP_MD_meth_set_cleanup(md, mac_cleanup) != 1 || EVP_MD_meth_set_ctrl(md, mac_ctrl) != 1) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

} // namespace

const EVP_MD* record_mac(ENGINE* gost, int nid)
{
    static std::once_flag once;
    std::call_once(once, [gost] {
        for (mac_info& info : infos)
            info.ours = build(info, gost);
    });
    for (const mac_info& info : infos)
        if (info.nid == nid)
            return info.ours;
    return nullptr;
}

} // namespace gostrecord::detail
