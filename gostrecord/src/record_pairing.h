#pragma once

// Sealing a CTR_OMAC record in one pass although libssl asks for it in two calls.
//
// libssl seals a record of these suites as: a copy of the write MAC context, its TLSTREE control,
// update(header), update(fragment), final into the bytes right after the fragment; then the
// cipher's TLSTREE control and one EVP_Cipher over fragment || MAC, in place. The MAC's update of
// the fragment is the one moment both halves can run together: it runs the MAC chain and makes the
// record's keystream in the same round loop, leaves the MAC exactly as an ordinary update would and
// puts the keystream here, tagged with everything it was made from. The cipher uses it only when
// that tag equals its own root key, IV, section size and record number and nothing went through it
// since the record key: then the keystream is the one it would make itself, whatever the data.
// Anything else (another order, another length, another context) and the cipher encrypts as
// before; the prepared keystream is at worst wasted work.
//
// To know the cipher's root key and IV, a MAC context is paired with a write cipher: a MAC final
// leaves a note of where it wrote, and a cipher that took no prepared keystream and whose in-place
// call covers exactly that fragment and MAC, for the same record number, copies its keystream
// parameters into the MAC's shared state (again, if they changed).
// A wrong pairing only yields keystreams that no cipher accepts.
//
// Opening runs the other way round: libssl decrypts fragment || MAC in place first, then checks the
// MAC of a copy of the read MAC context over header || fragment. A read cipher paired with its MAC
// context's shared state decrypts and runs the MAC chain in one round loop, under the header the
// record has in all but rare cases (application data, TLS 1.2, this length), and puts the MAC state
// here with a copy of the plaintext. The MAC context takes that state in place of its own updates
// only when its key, record number, header, fragment buffer and the fragment's bytes are all exactly
// those it was made from; otherwise it runs as before. Pairing: a read cipher leaves a note of its
// in-place call, and a MAC context that then absorbs exactly that fragment for the same record
// number pairs the cipher (by identity) with its shared state, kept in a table of this thread.
//
// The 28147 suite's read MAC runs across records, so a paired read cipher needs its state: the MAC
// context leaves a copy of it after every record for this thread, with the next record number, and
// the record opened from it counts only while the MAC context's state is still exactly that copy.
//
// The 28147 suite's MAC and counter mode both run across the records of a direction (libssl's
// stream MAC), so the keystream of the next record depends on the write cipher's whole state. A
// write cipher paired with its MAC leaves a copy of its state for this thread after every call; the
// MAC's update of the fragment finds it by the cipher's identity and makes the record's keystream
// from a copy. The cipher takes it only when its state is still exactly the one it was made from,
// and then continues from where the keystream ended.

#include "gostcrypto/gost28147.h"
#include "gostcrypto/omac.h"
#include "gostcrypto/tlstree.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace gostrecord::detail {

enum class ctr_suite { kuznyechik, magma };

// What a CTR-ACPKM record keystream depends on besides the record number and the offset.
struct keystream_source
{
    ctr_suite suite;
    unsigned char root[32];
    unsigned char iv[8]; // 8 (Kuznyechik) or 4 (Magma) bytes used, the rest zero
    std::size_t section;

    bool operator==(const keystream_source& other) const;
};

// TLSTREE levels shared by a keyed MAC context and the copies libssl makes of it, and the write
// cipher it was paired with. One TLS connection's direction, which is never driven from two threads
// at once.
struct shared_tree
{
    std::atomic<long> refs;
    gostcrypto::tlstree tree;
    bool paired;
    keystream_source cipher;
    gostcrypto::tlstree cipher_tree;
    // The 28147 suite: the write cipher's identity (counter_snapshot).
    bool counter_paired;
    std::uint64_t counter_cipher;
    // The 28147 suite: a read cipher opens with this MAC's state (imit_snapshot).
    bool reader_paired;
};

void hold(shared_tree* t);
void release(shared_tree* t);

// The largest fragment with its MAC that a prepared keystream covers (a TLS 1.2 plaintext record).
constexpr std::size_t max_prepared = 16384 + 2048 + 16;

// This thread's prepared keystream; one record at a time.
struct prepared_keystream
{
    bool valid;
    keystream_source source;
    std::uint64_t seq;
    std::size_t len;
    // A 28147 keystream: the counter state it was made from and the state after it.
    bool counter;
    gostcrypto::gost28147_cnt counter_before;
    gostcrypto::gost28147_cnt counter_after;
    unsigned char bytes[max_prepared];
};
prepared_keystream& prepared();
void discard(prepared_keystream& p);

// This thread's note of the last MAC written by a record's MAC context. A cipher that does not
// take a prepared keystream pairs (again) with the MAC context it matches.
struct mac_note
{
    shared_tree* tree; // held while noted
    std::uint64_t seq;
    const unsigned char* fragment;
    std::size_t fragment_len;
    const unsigned char* mac;
    std::size_t mac_len;
};
void note_mac(shared_tree* tree, std::uint64_t seq, const unsigned char* fragment, std::size_t fragment_len,
              const unsigned char* mac, std::size_t mac_len);
// The note if it describes exactly this in-place call for record `seq`; the note is cleared either way.
// The caller releases the returned tree.
shared_tree* take_note(std::uint64_t seq, const unsigned char* out, const unsigned char* in, std::size_t len);

void count_fused_record();

enum class record_suite { kuznyechik, magma, gost89 };

// This thread's record opened in one pass, waiting for its MAC context.
struct opened_record
{
    bool valid;
    record_suite suite;
    shared_tree* tree; // held while valid
    std::uint64_t seq;
    unsigned char header[13];
    const unsigned char* fragment;
    std::size_t len;
    union {
        gostcrypto::kuznyechik_omac kuznyechik;
        gostcrypto::magma_omac magma;
        gostcrypto::gost28147_imit imit;
    };
    gostcrypto::gost28147_imit imit_before; // the 28147 MAC state it was made from
    unsigned char plaintext[max_prepared];
};
opened_record& opened();
void discard(opened_record& o);
void count_fused_open();

// A read cipher's note of its last in-place call, for the MAC context that checks that record.
void note_open(std::uint64_t cipher, record_suite suite, std::uint64_t seq, const unsigned char* out, std::size_t len);
// The noted cipher when it is of this suite and its call covered exactly this fragment and a MAC of
// mac_len bytes for record `seq` (0: none); the note is cleared either way.
std::uint64_t take_open_note(record_suite suite, std::uint64_t seq, const unsigned char* fragment,
                             std::size_t fragment_len, std::size_t mac_len);
// A 28147 read MAC's state after its last record, for its paired read cipher on this thread.
struct imit_snapshot
{
    shared_tree* tree; // held; null = free
    gostcrypto::gost28147_imit imit;
    std::uint64_t next_seq;
};
void leave_imit(shared_tree* tree, const gostcrypto::gost28147_imit& imit, std::uint64_t next_seq);
const imit_snapshot* find_imit(const shared_tree* tree);
bool same_imit(const gostcrypto::gost28147_imit& a, const gostcrypto::gost28147_imit& b);

// Read ciphers of this thread and the MAC state they were paired with (held by the table).
void pair_reader(std::uint64_t cipher, shared_tree* tree);
shared_tree* paired_reader(std::uint64_t cipher);
void forget_reader(std::uint64_t cipher);

// A 28147 write cipher's state after its last call, for this thread's MACs.
struct counter_snapshot
{
    std::uint64_t cipher; // 0 = free
    gostcrypto::gost28147_cnt cnt;
};
std::uint64_t new_cipher_identity();
void leave_counter(std::uint64_t cipher, const gostcrypto::gost28147_cnt& cnt);
const counter_snapshot* find_counter(std::uint64_t cipher);
void forget_counter(std::uint64_t cipher);
// Whether two counter states give the same keystream from here on.
bool same_counter(const gostcrypto::gost28147_cnt& a, const gostcrypto::gost28147_cnt& b);

} // namespace gostrecord::detail
