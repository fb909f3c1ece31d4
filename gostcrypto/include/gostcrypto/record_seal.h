// One TLS 1.2 record of a CTR_OMAC suite sealed in one pass: the OMAC chain
// over header || fragment and the CTR-ACPKM keystream of the same record run
// in the same round loop (the chain alone is latency bound and leaves the
// cipher's tables idle between its dependent lookups). The result is the
// one of OMAC, then CTR-ACPKM over fragment || MAC, as the suites define.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace gostcrypto
