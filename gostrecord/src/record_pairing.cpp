/*
 * Keeps the state through which a MAC context and a cipher, called separately, hand each other
 * work on the same record. When sealing, a note of the last MAC lets the cipher find the shared
 * tree to pair with, and the prepared keystream waits here. When opening, the cipher's note leads
 * to a pairing in the reader table, and the opened record waits for its MAC. Notes, tables and
 * buffers are thread-local and need no locks; reference counts, the identity counter and the two
 * totals are atomic because threads share them. Slots and notes that name a tree own a reference
 * to it.
 */
#include "record_pairing.h"

#include "gostrecord/record_engine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace gostrecord::detail {

namespace {

std::atomic<std::uint64_t> fused_count{0};
std::atomic<std::uint64_t> fused_open_count{0};

// Wipes the keystream at thread exit; the destructor body runs before the unique_ptr member frees
// the memory.
struct prepared_owner
{
    std::unique_ptr<prepared_keystream> p;
    ~prepared_owner()
    {
        if (p)
            OPENSSL_cleanse(p.get(), sizeof *p);
    }
};

struct note_owner
{
    mac_note note{};
    ~note_owner() { release(note.tree); }
};

// Enough for the connections one thread seals for at a time; a snapshot pushed out only costs one
// record sealed in two passes.
constexpr std::size_t counter_slots = 16;

struct counter_table
{
    counter_snapshot slots[counter_slots]{};
    std::size_t next = 0;
    ~counter_table() { OPENSSL_cleanse(slots, sizeof slots); }
};

// The last identity given out; 0 is never handed out first, so it can mark a free slot or an empty
// note.
std::atomic<std::uint64_t> last_cipher_identity{0};

struct opened_owner
{
    std::unique_ptr<opened_record> o;
    ~opened_owner()
    {
        if (o) {
            release(o->tree);
            OPENSSL_cleanse(o.get(), sizeof *o);
        }
    }
};

struct open_note
{
    std::uint64_t cipher;
    record_suite suite;
    std::uint64_t seq;
    const unsigned char* out;
    std::size_t len;
};

// As many read ciphers as the counter snapshots have write ciphers; one pushed out pairs again.
struct reader_table
{
    struct slot
    {
        std::uint64_t cipher; // 0 = free
        shared_tree* tree;    // held
    };
    slot slots[counter_slots]{};
    std::size_t next = 0;
    ~reader_table()
    {
        for (slot& s : slots)
            release(s.tree);
    }
};

struct imit_table
{
    imit_snapshot slots[counter_slots]{};
    std::size_t next = 0;
    ~imit_table()
    {
        // Trees are released before the wipe, which zeroes the pointers and would otherwise leak
        // the references.
        for (imit_snapshot& s : slots)
            release(s.tree);
        OPENSSL_cleanse(slots, sizeof slots);
    }
};

// The slot that `matches` in one of this thread's tables, else the next one in turn (`pushed_out`).
template <class Table, class Match>
auto& slot_for(Table& t, Match matches, bool& pushed_out)
{
    // A match is returned without moving `next`, so slots are replaced in turn, not by least
    // recent use.
    for (auto& slot : t.slots)
        if (matches(slot)) {
            pushed_out = false;
            return slot;
        }
    pushed_out = true;
    auto& slot = t.slots[t.next];
    // With 16 slots, `next` 15 hands out the last slot and wraps to 0. The caller must write the
    // new key into the slot.
    t.next = (t.next + 1) % counter_slots;
    return slot;
}

thread_local prepared_owner prepared_here;
thread_local imit_table imits_here;
thread_local opened_owner opened_here;
thread_local open_note open_note_here;
thread_local reader_table readers_here;
thread_local note_owner note_here;
thread_local counter_table counters_here;

} // namespace

bool keystream_source::operator==(const keystream_source& other) const
{
    // The root key is compared last and in constant time. All 8 IV bytes count, so a 4-byte IV
    // must have its tail zeroed.
    return suite == other.suite && section == other.section && std::memcmp(iv, other.iv, sizeof iv) == 0 &&
           CRYPTO_memcmp(root, other.root, sizeof root) == 0;
}

void hold(shared_tree* t)
{
    if (t)
        t->refs.fetch_add(1);
}

void release(shared_tree* t)
{
    // fetch_sub returns the count before the decrement: at 2 the tree survives, at 1 this was the
    // last holder, so the key material is wiped and the tree freed.
    if (t && t->refs.fetch_sub(1) == 1) {
        OPENSSL_cleanse(&t->tree, sizeof t->tree);
        OPENSSL_cleanse(&t->cipher, sizeof t->cipher);
        OPENSSL_cleanse(&t->cipher_tree, sizeof t->cipher_tree);
        delete t;
    }
}

prepared_keystream& prepared()
{
    // Allocated on a thread's first use; make_unique zeroes the struct, so `valid` starts false.
    if (!prepared_here.p)
        prepared_here.p = std::make_unique<prepared_keystream>();
    return *prepared_here.p;
}

void discard(prepared_keystream& p)
{
    // Only `len` bytes are wiped, so whoever fills the buffer must set `len` to cover what was
    // written. The flags are cleared regardless, which makes a second call harmless.
    if (p.valid) {
        OPENSSL_cleanse(p.bytes, p.len);
        if (p.counter) {
            OPENSSL_cleanse(&p.counter_before, sizeof p.counter_before);
            OPENSSL_cleanse(&p.counter_after, sizeof p.counter_after);
        }
    }
    p.valid = false;
    p.counter = false;
}

void note_mac(shared_tree* tree, std::uint64_t seq, const unsigned char* fragment, std::size_t fragment_len,
              const unsigned char* mac, std::size_t mac_len)
{
    // Hold before release: if the same tree is noted again, releasing first could free it.
    hold(tree);
    release(note_here.note.tree);
    note_here.note = {tree, seq, fragment, fragment_len, mac, mac_len};
}

shared_tree* take_note(std::uint64_t seq, const unsigned char* out, const unsigned char* in, std::size_t len)
{
    // The plain copy takes over the note's reference without touching the count; it then goes to
    // the caller on a match or is released below.
    mac_note n = note_here.note;
    note_here.note = {};
    if (!n.tree)
        return nullptr;
    // Pointers are only compared, never read through, so a stale note does no harm. For a 100-byte
    // fragment and a 16-byte MAC, `len` must be 116 and the MAC must start at `in` + 100.
    if (n.seq == seq && out == in && n.fragment == in && n.fragment_len + n.mac_len == len &&
        n.mac == in + n.fragment_len)
        return n.tree;
    release(n.tree);
    return nullptr;
}

void count_fused_record()
{
    // Relaxed order is enough, as the total orders no other data.
    fused_count.fetch_add(1, std::memory_order_relaxed);
}

opened_record& opened()
{
    if (!opened_here.o) {
        opened_here.o = std::make_unique<opened_record>();
        opened_here.o->valid = false;
        opened_here.o->tree = nullptr;
    }
    return *opened_here.o;
}

void discard(opened_record& o)
{
    if (o.valid) {
        OPENSSL_cleanse(o.plaintext, o.len);
        // Wiping all three union members clears the state whichever suite filled it.
        OPENSSL_cleanse(&o.kuznyechik, sizeof o.kuznyechik);
        OPENSSL_cleanse(&o.magma, sizeof o.magma);
        OPENSSL_cleanse(&o.imit, sizeof o.imit);
        OPENSSL_cleanse(&o.imit_before, sizeof o.imit_before);
    }
    // Done even when the record is not valid; the null pointer afterwards keeps a second discard
    // from releasing twice.
    release(o.tree);
    o.tree = nullptr;
    o.valid = false;
}

void count_fused_open()
{
    fused_open_count.fetch_add(1, std::memory_order_relaxed);
}

void note_open(std::uint64_t cipher, record_suite suite, std::uint64_t seq, const unsigned char* out, std::size_t len)
{
    open_note_here = {cipher, suite, seq, out, len};
}

std::uint64_t take_open_note(record_suite suite, std::uint64_t seq, const unsigned char* fragment,
                             std::size_t fragment_len, std::size_t mac_len)
{
    const open_note n = open_note_here;
    // Cleared before the comparison, so one note can pair at most once. A 1000-byte fragment with
    // an 8-byte MAC matches only a call of 1008 bytes.
    open_note_here = {};
    return n.cipher != 0 && n.suite == suite && n.seq == seq && n.out == fragment && n.len == fragment_len + mac_len
               ? n.cipher
               : 0;
}

void leave_imit(shared_tree* tree, const gostcrypto::gost28147_imit& imit, std::uint64_t next_seq)
{
    bool pushed_out = false;
    imit_snapshot& slot = slot_for(
        imits_here, [tree](const imit_snapshot& s) { return s.tree == tree; }, pushed_out);
    // A matching slot already holds its reference; only a replaced one swaps trees. `tree` must
    // not be null, since a null would match a free slot.
    if (pushed_out) {
        hold(tree);
        release(slot.tree);
        slot.tree = tree;
    }
    slot.imit = imit;
    slot.next_seq = next_seq;
}

const imit_snapshot* find_imit(const shared_tree* tree)
{
    for (const imit_snapshot& slot : imits_here.slots)
        if (slot.tree == tree)
            return &slot;
    return nullptr;
}

bool same_imit(const gostcrypto::gost28147_imit& a, const gostcrypto::gost28147_imit& b)
{
    // The whole of `buf` is compared whatever `buf_len` says, so a difference in any byte of it
    // makes the states unequal.
    return a.key.tab == b.key.tab && a.n1 == b.n1 && a.n2 == b.n2 && a.buf_len == b.buf_len && a.count == b.count &&
           a.total == b.total && a.meshing == b.meshing && std::memcmp(a.buf, b.buf, sizeof a.buf) == 0 &&
           CRYPTO_memcmp(a.key.k, b.key.k, sizeof a.key.k) == 0;
}

void pair_reader(std::uint64_t cipher, shared_tree* tree)
{
    bool pushed_out = false;
    auto& slot = slot_for(
        readers_here, [cipher](const reader_table::slot& s) { return s.cipher == cipher; }, pushed_out);
    // Unlike leave_imit, this swaps references on a match too, because the same cipher may now
    // come with another tree.
    hold(tree);
    release(slot.tree);
    slot = {cipher, tree};
}

shared_tree* paired_reader(std::uint64_t cipher)
{
    for (const reader_table::slot& slot : readers_here.slots)
        if (slot.cipher == cipher)
            return slot.tree;
    return nullptr;
}

void forget_reader(std::uint64_t cipher)
{
    for (reader_table::slot& slot : readers_here.slots)
        if (slot.cipher == cipher) {
            release(slot.tree);
            // Without the null, the table's destructor or the next pairing would release the tree
            // again.
            slot = {0, nullptr};
        }
}

std::uint64_t new_cipher_identity()
{
    // fetch_add returns the old value, so the first identity is 1; its atomicity alone keeps
    // identities distinct across threads.
    return last_cipher_identity.fetch_add(1, std::memory_order_relaxed) + 1;
}

void leave_counter(std::uint64_t cipher, const gostcrypto::gost28147_cnt& cnt)
{
    bool pushed_out = false;
    counter_snapshot& slot = slot_for(
        counters_here, [cipher](const counter_snapshot& s) { return s.cipher == cipher; }, pushed_out);
    // Written on a match as well as on a replacement, so `pushed_out` needs no check; snapshots
    // hold no references.
    slot.cipher = cipher;
    slot.cnt = cnt;
}

const counter_snapshot* find_counter(std::uint64_t cipher)
{
    // Pass a real identity: 0 would match a free slot.
    for (const counter_snapshot& slot : counters_here.slots)
        if (slot.cipher == cipher)
            return &slot;
    return nullptr;
}

void forget_counter(std::uint64_t cipher)
{
    for (counter_snapshot& slot : counters_here.slots)
        if (slot.cipher == cipher)
            OPENSSL_cleanse(&slot, sizeof slot);
}

bool same_counter(const gostcrypto::gost28147_cnt& a, const gostcrypto::gost28147_cnt& b)
{
    // The position within the gamma must agree as well as the gamma and counter, or the next bytes
    // would differ. The key comes last, in constant time.
    return a.key.tab == b.key.tab && a.gamma_used == b.gamma_used && a.count == b.count && a.started == b.started &&
           a.meshing == b.meshing && std::memcmp(a.counter, b.counter, sizeof a.counter) == 0 &&
           std::memcmp(a.gamma, b.gamma, sizeof a.gamma) == 0 && CRYPTO_memcmp(a.key.k, b.key.k, sizeof a.key.k) == 0;
}

} // namespace gostrecord::detail

namespace gostrecord {

// A process-wide total over all threads that is never reset, so a caller measures an interval by
// subtracting an earlier reading.
std::uint64_t fused_records()
{
    return detail::fused_count.load(std::memory_order_relaxed);
}

std::uint64_t fused_opens()
{
    return detail::fused_open_count.load(std::memory_order_relaxed);
}

} // namespace gostrecord
