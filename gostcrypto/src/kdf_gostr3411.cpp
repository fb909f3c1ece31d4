// KDF_GOSTR3411_2012_256 (RFC 7836): one HMAC-Streebog-256 over
// 0x01 || label || 0x00 || seed || 0x01 0x00.
#include "bytes.h"
#include "gostcrypto/streebog.h"

namespace gostcrypto {

void kdf_gostr3411_2012_256(const uint8_t key[32], const uint8_t* label, size_t label_len, const uint8_t* seed,
                            size_t seed_len, uint8_t out[32])
{
    static const uint8_t one = 0x01, zero = 0x00, length[2] = {0x01, 0x00};
    hmac_streebog256 h;
    h.init(key, 32);
    h.update(&one, 1);
    h.update(label, label_len);
    h.update(&zero, 1);
    h.update(seed, seed_len);
    h.update(length, 2);
    h.final(out);
    detail::wipe(&h, sizeof h);
}

} // namespace gostcrypto
