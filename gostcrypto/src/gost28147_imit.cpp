// GOST 28147-89 IMIT MAC with optional CryptoPro key meshing.
#include <cstring>

#include "bytes.h"
#include "feistel64.h"
#include "gost28147_counter.h"
#include "gostcrypto/gost28147.h"

namespace gostcrypto {

using detail::load32_le;
using detail::store32_le;

namespace {

constexpr unsigned meshing_interval = detail::gost28147_meshing_interval;

} // namespace

void gost28147_imit::init(const uint8_t k[32], bool key_meshing, const gost28147_tables& tables)
{
    key.set(k, tables);
    n1 = n2 = 0;
    buf_len = 0;
    count = 0;
    total = 0;
    meshing = key_meshing;
}

void gost28147_imit::set_iv(const uint8_t iv[8])
{
    n1 = load32_le(iv);
    n2 = load32_le(iv + 4);
}

namespace {

inline void imit_block(gost28147_imit& m, const uint8_t* block)
{
    if (m.meshing && m.count == meshing_interval) {
        uint8_t unused[8] = {0}; // the meshed IV plays no part in the MAC
        gost28147_key_meshing(m.key, unused);
        m.count = 0;
    }
    m.n1 ^= load32_le(block);
    m.n2 ^= load32_le(block + 4);
    detail::feistel_imit(*m.key.tab, m.key.k, m.n1, m.n2);
    m.count += 8;
}

} // namespace

void gost28147_imit::update(const uint8_t* data, size_t len)
{
    if (len == 0)
        return; // data may be null then; memcpy must not see it
    total += len;
    if (buf_len > 0) {
        while (len > 0 && buf_len < 8) {
            buf[buf_len++] = *data++;
            --len;
        }
        if (buf_len < 8)
            return;
        imit_block(*this, buf);
        buf_len = 0;
    }
    while (len >= 8) {
        imit_block(*this, data);
        data += 8;
        len -= 8;
    }
    std::memcpy(buf, data, len);
    buf_len = unsigned(len);
}

void gost28147_imit::final(uint8_t* mac, size_t mac_len)
{
    // No data at all: nothing goes through the cipher and the MAC is the
    // starting state (zero unless set_iv), as the GOST engine's IMIT gives.
    if (buf_len > 0) {
        std::memset(buf + buf_len, 0, 8 - buf_len);
        imit_block(*this, buf);
        buf_len = 0;
    }
    if (total > 0 && total <= 8) {
        // The mode needs two blocks at least: a short message gets a zero block.
        const uint8_t zero[8] = {0};
        imit_block(*this, zero);
    }
    uint8_t out[8];
    store32_le(out, n1);
    store32_le(out + 4, n2);
    if (mac_len > 8)
        mac_len = 8;
    std::memcpy(mac, out, mac_len);
}

} // namespace gostcrypto
