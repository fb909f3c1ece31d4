// HMAC (RFC 2104) on Streebog-256.
#include <cstring>

#include "bytes.h"
#include "gostcrypto/streebog.h"

namespace gostcrypto {

void hmac_streebog256::init(const uint8_t* key, size_t key_len)
{
    uint8_t k[64] = {0};
    // A key over 64 bytes is replaced by its 32-byte hash; either way the rest of k stays zero,
    // which is the padding HMAC needs.
    if (key_len > 64) {
        streebog s;
        s.init(32);
        s.update(key, key_len);
        s.final(k);
    } else if (key_len > 0) { // an empty key may come as null
        std::memcpy(k, key, key_len);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x36;
    // Both pads are absorbed in init(), so the key itself is not needed again. final() feeds the
    // inner digest to outer, so a new message needs init() first.
    inner.init(32);
    inner.update(pad, 64);
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x5c;
    outer.init(32);
    outer.update(pad, 64);
    detail::wipe(k, sizeof k);
    detail::wipe(pad, sizeof pad);
}

void hmac_streebog256::update(const uint8_t* data, size_t len)
{
    inner.update(data, len);
}

void hmac_streebog256::final(uint8_t out[32])
{
    uint8_t ih[32];
    inner.final(ih);
    outer.update(ih, 32);
    outer.final(out);
    detail::wipe(ih, sizeof ih);
}

} // namespace gostcrypto
