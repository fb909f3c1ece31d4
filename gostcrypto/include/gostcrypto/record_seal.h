// One TLS 1.2 record sealed in one pass: the OMAC chain
// over header || fragment and the keystream of the same record run
// in the same round loop (the chain alone is latency bound and leaves the
// cipher's tables idle between its dependent lookups). The result is the
// one of the MAC, then the counter mode over fragment || MAC, as the suites
// define.
//
// Opening runs the other way: the counter mode decrypts fragment || MAC and
// the MAC chain reads the plaintext, so the keystream runs a chunk of blocks
// ahead of the chain, both in the same round loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gostcrypto/ctr_acpkm.h"
#include "gostcrypto/omac.h"

namespace gostcrypto {

// header: seq_num (8), type, version (2), length (2) of the record, as the MAC
// covers them. mac_key and enc_key are the record's keys (TLSTREE), iv the
// record's IV (base + seq). out receives len + 16 (Kuznyechik) or len + 8
// (Magma) bytes: the encrypted fragment, then the encrypted MAC. in and out
// may be the same buffer (it then needs room for the MAC after the fragment).
void kuznyechik_seal_record(const uint8_t mac_key[32], const uint8_t enc_key[32], const uint8_t iv[8],
                            const uint8_t header[13], const uint8_t* in, uint8_t* out, size_t len);
void magma_seal_record(const uint8_t mac_key[32], const uint8_t enc_key[32], const uint8_t iv[4],
                       const uint8_t header[13], const uint8_t* in, uint8_t* out, size_t len);

// The MAC and the keystream of one record for a caller that gets the MAC and
// the encryption asked for separately (libssl): absorbs header || fragment into
// mac, which is freshly keyed and has absorbed nothing, leaving it as
// update(header), update(fragment) would (final() gives the MAC), and writes
// the counter-mode keystream of fragment || MAC (len + 16 or len + 8 bytes)
// under enc_key from iv with ACPKM sections of `section` bytes to keystream.
// The same fused round loop as the sealing above; a MAC already fed takes
// the ordinary path.
void kuznyechik_absorb_record(kuznyechik_omac& mac, const uint8_t enc_key[32], const uint8_t iv[8], size_t section,
                              const uint8_t header[13], const uint8_t* in, size_t len, uint8_t* keystream);
void magma_absorb_record(magma_omac& mac, const uint8_t enc_key[32], const uint8_t iv[4], size_t section,
                         const uint8_t header[13], const uint8_t* in, size_t len, uint8_t* keystream);

// The GOST 28147-89 suite: mac is the record's IMIT context (a copy of the
// keyed one, nothing absorbed yet), cnt the connection's counter mode, which
// runs across records. out receives len + 4 bytes; in == out allowed.
struct gost28147_imit;
struct gost28147_cnt;
void gost28147_seal_record(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t header[13], const uint8_t* in,
                           uint8_t* out, size_t len);

// The same suite for a caller that gets the MAC and the encryption asked for
// separately (libssl, whose MAC of this suite runs across all records of a
// direction): absorbs header || fragment into mac, in whatever state it is,
// leaving it as update(header), update(fragment) would, and writes the next
// len + 4 bytes of cnt's gamma to keystream, leaving cnt as if it had
// encrypted them. The IMIT chain and the gamma share one round loop
// wherever both are at a whole block with no key meshing in between.
void gost28147_absorb_record(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t header[13], const uint8_t* in,
                             size_t len, uint8_t* keystream);

// Opening a record as libssl asks for it (decrypt fragment || MAC in place,
// then MAC header || fragment) in one pass. len is the fragment's length:
// in holds len + 16 (Kuznyechik) or len + 8 (Magma) encrypted bytes, out
// receives them decrypted; in == out allowed, otherwise the two must not
// overlap. ctr continues from its state and is left as ctr.update over those
// bytes would leave it; header || out[0, len) is absorbed into mac, leaving it
// as mac.update(header, 13), mac.update(out, len) would (final() then gives
// the MAC the record must carry; comparing it is the caller's job).
// The fused path is taken when len >= 64, mac.buf_len == 0 (nothing absorbed
// since init), ctr.gamma_used == 16 or 8 (no keystream left over from a
// partial block) and ctr.section is 0 or a multiple of the block; otherwise
// the ordinary calls above run, with the same result.
void kuznyechik_open_record(kuznyechik_omac& mac, kuznyechik_ctr& ctr, const uint8_t header[13], const uint8_t* in,
                            uint8_t* out, size_t len);
void magma_open_record(magma_omac& mac, magma_ctr& ctr, const uint8_t header[13], const uint8_t* in, uint8_t* out,
                       size_t len);

// The GOST 28147-89 suite: decrypts len + 4 bytes with cnt and absorbs
// header || out[0, len) into mac, both in whatever state (running across
// records, any IMIT block offset, any gamma offset, key meshing on or off),
// leaving them as cnt.update(in, out, len + 4), mac.update(header, 13),
// mac.update(out, len) would. For len >= 64 the IMIT chain and the gamma
// share one round loop wherever both are at a whole block with no key
// meshing point of either in between; the ordinary code covers the rest.
void gost28147_open_record(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t header[13], const uint8_t* in,
                           uint8_t* out, size_t len);

} // namespace gostcrypto
