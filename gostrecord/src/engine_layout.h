#pragma once

// How our contexts share their memory with the GOST engine's.
//
// OpenSSL allocates one block per context (cipher_data, md_data) of the size our method declares.
// Ours starts with room for the GOST engine's own context of the same algorithm and keeps our
// state behind it. A context used outside the record layer (ASN.1 parameters, S-box choice, the
// engine's key exchange, which calls its own MAC control directly) is handed to the engine's
// functions, which then find their own layout at the start, exactly where they expect it.

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace gostrecord::detail {

constexpr std::size_t engine_region(std::size_t engine_ctx_size)
{
    return (engine_ctx_size + 15) & ~std::size_t(15);
}

inline std::uint64_t load_be64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

inline void store_be64(std::uint64_t v, unsigned char* p)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

// Our record cipher for `nid` (kuznyechik-ctr-acpkm, magma-ctr-acpkm, gost89-cnt-12), built once
// from the GOST engine's properties; nullptr for other NIDs or when the engine lacks it.
const EVP_CIPHER* record_cipher(ENGINE* gost, int nid);
// Our MAC digest for `nid` (kuznyechik-mac, magma-mac, gost-mac-12), likewise.
const EVP_MD* record_mac(ENGINE* gost, int nid);

extern const int record_cipher_nids[3];
extern const int record_mac_nids[3];

} // namespace gostrecord::detail
