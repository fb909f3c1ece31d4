// The fused steps of GOST 28147-89 suite records (IMIT beside the counter
// mode's gamma) as sealing and opening use them: where they may run, the key
// meshing due before them, and the steps themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "gost28147_counter.h"
#include "gostcrypto/gost28147.h"

namespace gostcrypto {
namespace detail {

constexpr size_t gost28147_record_header_len = 13;
constexpr size_t gost28147_record_shortest_fused = 64;
constexpr size_t gost28147_record_chunk_steps = 8; // 16 bytes of MAC input and of gamma per step

// A key at its meshing point is meshed now, as its next block would do first.
inline void gost28147_mesh_due_keys(gost28147_imit& mac, gost28147_cnt& cnt)
{
    if (mac.meshing && mac.count == gost28147_meshing_interval) {
        uint8_t unused[8] = {0};
        gost28147_key_meshing(mac.key, unused);
        mac.count = 0;
    }
    if (cnt.meshing && cnt.count == gost28147_meshing_interval) {
        gost28147_key_meshing(cnt.key, cnt.counter);
        cnt.count = 0;
    }
}

// Whole fused steps before the next meshing point of either key; a key at its
// meshing point counts as meshed, which the caller does before the steps.
inline size_t gost28147_steps_before_meshing(const gost28147_imit& mac, const gost28147_cnt& cnt)
{
    constexpr unsigned interval = gost28147_meshing_interval;
    auto room = [](bool meshing, unsigned count) {
        if (!meshing)
            return gost28147_record_chunk_steps;
        return size_t((count == interval ? interval : interval - count) / 16);
    };
    return std::min({room(mac.meshing, mac.count), room(cnt.meshing, cnt.count), gost28147_record_chunk_steps});
}

// The MAC 8 bytes short of its meshing point: its next block goes alone.
inline bool gost28147_mac_block_short_of_meshing(const gost28147_imit& mac)
{
    constexpr unsigned interval = gost28147_meshing_interval;
    return mac.meshing && mac.count != interval && interval - mac.count < 16;
}

// n fused steps: 16 bytes of mac_in into the MAC and 16 gamma bytes out, no
// meshing point inside; both contexts at whole blocks, the counter started.
inline void gost28147_run_fused_steps(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t* mac_in, uint8_t* gamma,
                                      size_t n)
{
    uint32_t n3 = load32_le(cnt.counter), n4 = load32_le(cnt.counter + 4);
    gost28147_imit_and_gamma(mac.key, mac.n1, mac.n2, mac_in, cnt.key, n3, n4, gamma, n);
    store32_le(cnt.counter, n3);
    store32_le(cnt.counter + 4, n4);
    mac.count += unsigned(16 * n);
    mac.total += 16 * n;
    cnt.count += unsigned(16 * n);
}

} // namespace detail
} // namespace gostcrypto
