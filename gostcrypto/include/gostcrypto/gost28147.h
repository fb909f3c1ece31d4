// GOST 28147-89 block cipher (little-endian byte order, as in RFC 5830), its
// counter mode (CNT) and IMIT MAC, both with optional CryptoPro key meshing.
//
// Timing: the S-boxes are applied through 4 x 256-entry tables indexed by
// secret data; not constant time on machines with data caches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gostcrypto {

// Eight 4-bit S-boxes; k[i] substitutes nibble i (bits 4i..4i+3) of the
// 32-bit round input.
struct gost28147_sbox
{
    uint8_t k[8][16];
};

enum class gost28147_param {
    tc26_z, // id-tc26-gost-28147-param-Z (the TLS suites' set, also Magma's)
};

const gost28147_sbox& gost28147_sbox_of(gost28147_param p);

// S-box layer and rotation by 11 folded into byte tables; built once per set.
struct gost28147_tables
{
    uint32_t t[4][256];
};

// Returns the tables of a named set (built on first use, thread safe).
const gost28147_tables& gost28147_tables_of(gost28147_param p);
// Builds tables for any S-box.
void gost28147_tables_build(gost28147_tables& out, const gost28147_sbox& s);

struct gost28147_key
{
    uint32_t k[8];
    const gost28147_tables* tab;

    void set(const uint8_t key[32], const gost28147_tables& tables);
    void set(const uint8_t key[32], gost28147_param p = gost28147_param::tc26_z) { set(key, gost28147_tables_of(p)); }
    void encrypt_block(const uint8_t in[8], uint8_t out[8]) const;
    void decrypt_block(const uint8_t in[8], uint8_t out[8]) const;
    // N1, N2 as 32-bit halves (N1 = first four bytes, little-endian).
    void encrypt_halves(uint32_t& n1, uint32_t& n2) const;
    // The 16-round IMIT transformation of one state.
    void imit_halves(uint32_t& n1, uint32_t& n2) const;
};

// CryptoPro key meshing: key <- D_key(C), then iv <- E_newkey(iv).
void gost28147_key_meshing(gost28147_key& key, uint8_t iv[8]);

// Counter mode (gamma). update() takes any length and carries the keystream
// across calls; with meshing the key changes after every 1024 bytes.
struct gost28147_cnt
{
    gost28147_key key;
    uint8_t counter[8]; // N3||N4 state (or the IV before the first block)
    uint8_t gamma[8];
    unsigned gamma_used; // bytes of gamma consumed, 8 = none left
    unsigned count;      // bytes of keystream produced under the current key
    bool started;
    bool meshing;

    void init(const uint8_t key[32], const uint8_t iv[8], bool key_meshing, const gost28147_tables& tables);
    void init(const uint8_t k[32], const uint8_t iv[8], bool key_meshing = true,
              gost28147_param p = gost28147_param::tc26_z)
    {
        init(k, iv, key_meshing, gost28147_tables_of(p));
    }
    void update(const uint8_t* in, uint8_t* out, size_t len);
};

// IMIT MAC (1..8 bytes). The context may be copied to finish a running MAC.
struct gost28147_imit
{
    gost28147_key key;
    uint32_t n1, n2;
    uint8_t buf[8];
    unsigned buf_len;
    unsigned count; // bytes absorbed under the current key
    uint64_t total; // bytes absorbed in all
    bool meshing;

    void init(const uint8_t key[32], bool key_meshing, const gost28147_tables& tables);
    void init(const uint8_t k[32], bool key_meshing = true, gost28147_param p = gost28147_param::tc26_z)
    {
        init(k, key_meshing, gost28147_tables_of(p));
    }
    // Optional starting state (8 bytes); zero by default.
    void set_iv(const uint8_t iv[8]);
    void update(const uint8_t* data, size_t len);
    // Writes the first mac_len (1..8) bytes of the MAC. Leaves the context usable
    // only for another init.
    void final(uint8_t* mac, size_t mac_len);
};

// Fused record sealing: n steps of two IMIT blocks of mac_in into the chain
// state (n1, n2) beside two counter-mode gamma blocks under enc, stepping the
// counter words (n3, n4) as the counter mode does; 16 gamma bytes per step.
// No key meshing inside: the caller stops at meshing points.
void gost28147_imit_and_gamma(const gost28147_key& mac, uint32_t& n1, uint32_t& n2, const uint8_t* mac_in,
                              const gost28147_key& enc, uint32_t& n3, uint32_t& n4, uint8_t* gamma, size_t n);

} // namespace gostcrypto
