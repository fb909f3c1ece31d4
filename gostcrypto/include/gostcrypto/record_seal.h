// One TLS 1.2 record sealed in one pass: the OMAC chain
// over header || fragment and the keystream of the same record run
// in the same round loop (the chain alone is latency bound and leaves the
// cipher's tables idle between its dependent lookups). The result is the
// one of the MAC, then the counter mode over fragment || MAC, as the suites
// define.
#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace gostcrypto
