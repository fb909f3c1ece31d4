#pragma once

// A second in-process ENGINE that takes over the record protection of the TLS 1.2 GOST suites
// (kuznyechik-ctr-acpkm + kuznyechik-mac, magma-ctr-acpkm + magma-mac, gost89-cnt-12 +
// gost-mac-12) from the GOST engine, with the same properties and controls. Everything else
// (handshake, key exchange, signatures, PRF) stays with the GOST engine.

#include <openssl/engine.h>

#include <cstdint>

namespace gostrecord {

// A new, initialised ENGINE supplying our six record algorithms; `gost` is the initialised GOST
// engine, whose own implementations take over any context that is used outside the record layer
// (ASN.1 parameters, S-box choices, the engine's internal key exchange). nullptr on failure.
// The caller owns the returned functional reference.
ENGINE* new_record_engine(ENGINE* gost);

// Makes `record` the default for its ciphers and digests and registers its digests under their
// names (libssl looks the MAC digests up by name). Must run after the GOST engine became the
// default, and after the OpenSSL configuration was loaded, or either would replace ours.
bool make_default(ENGINE* record);

// Records of this process whose keystream was made beside their MAC in one pass (Kuznyechik and
// Magma suites), for tests and benchmarks.
std::uint64_t fused_records();
// Records whose MAC was checked on the state made beside their decryption (Kuznyechik and Magma).
std::uint64_t fused_opens();

} // namespace gostrecord
