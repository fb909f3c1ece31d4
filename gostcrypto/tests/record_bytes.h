// Random record bytes for the sealing and opening tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace gostcrypto_test {

inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// A record's MAC header: random but for the fragment length it ends with.
inline std::vector<uint8_t> record_header(std::mt19937& rng, size_t len)
{
    std::vector<uint8_t> header = random_bytes(rng, 13);
    header[11] = uint8_t(len >> 8);
    header[12] = uint8_t(len);
    return header;
}

} // namespace gostcrypto_test
