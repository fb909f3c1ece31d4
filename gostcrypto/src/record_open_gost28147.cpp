// Fused opening of GOST 28147-89 suite records: the connection's gamma
// decrypts fragment || MAC while IMIT reads header || plaintext fragment.
//
// The IMIT context and the counter mode run across records, so either may
// start at any offset. The gamma is kept `lead` bytes ahead of what the MAC
// has read (made the ordinary way at the start and whenever the gap shrinks);
// each fused step then chains 16 bytes of plaintext already written into the
// MAC beside 16 new gamma bytes, XORed in after the call. The MAC is brought
// to a block boundary by the ordinary IMIT, the gamma by the ordinary counter
// mode, and a key 8 bytes short of its meshing point takes that block alone,
// as when sealing. The gamma's tail and the MAC's last bytes are finished by
// the ordinary code.
#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "gost28147_record_steps.h"
#include "gostcrypto/gost28147.h"
#include "gostcrypto/record_seal.h"

namespace gostcrypto {

namespace {

constexpr size_t header_len = detail::gost28147_record_header_len;
constexpr size_t shortest_fused = detail::gost28147_record_shortest_fused;
constexpr size_t chunk_steps = detail::gost28147_record_chunk_steps;
constexpr size_t lead = 16 * chunk_steps; // gamma bytes ahead of the MAC

} // namespace

void gost28147_open_record(gost28147_imit& mac, gost28147_cnt& cnt, const uint8_t header[13], const uint8_t* in,
                           uint8_t* out, size_t len)
{
    const size_t total = len + 4;
    mac.update(header, header_len);
    if (len < shortest_fused) {
        cnt.update(in, out, total);
        mac.update(out, len);
        return;
    }
    size_t made = 0; // bytes decrypted
    size_t read = 0; // fragment bytes the MAC has absorbed, always <= made
    auto decrypt = [&](size_t n) {
        n = std::min(n, total - made);
        cnt.update(in + made, out + made, n);
        made += n;
    };
    auto absorb = [&](size_t n) {
        mac.update(out + read, n);
        read += n;
    };
    uint8_t stream[16 * chunk_steps];
    for (;;) {
        // The gamma at least `lead` bytes ahead of the MAC, ending at a block boundary.
        if (made - read < lead || cnt.gamma_used < 8) {
            const size_t in_hand = cnt.gamma_used < 8 ? 8 - cnt.gamma_used : 0;
            const size_t want = made - read < lead ? lead - (made - read) : 0;
            const size_t whole = want > in_hand ? (want - in_hand + 7) / 8 * 8 : 0;
            decrypt(in_hand + whole);
        }
        if (mac.buf_len != 0) {
            absorb(std::min<size_t>(8 - mac.buf_len, len - read));
            if (mac.buf_len != 0)
                break;
            continue;
        }
        if (len - read < 16 || total - made < 16)
            break;
        const size_t n = cnt.started ? std::min({detail::gost28147_steps_before_meshing(mac, cnt), (len - read) / 16,
                                                 (total - made) / 16, (made - read) / 16})
                                     : 0;
        if (n == 0) {
            // A key 8 bytes short of its meshing point (or a stream not started): one block the ordinary way.
            if (detail::gost28147_mac_block_short_of_meshing(mac))
                absorb(8);
            else
                decrypt(8);
            continue;
        }
        detail::gost28147_mesh_due_keys(mac, cnt);
        detail::gost28147_run_fused_steps(mac, cnt, out + read, stream, n);
        detail::xor_bytes(out + made, in + made, stream, 16 * n);
        read += 16 * n;
        made += 16 * n;
    }
    decrypt(total - made);
    mac.update(out + read, len - read);
    detail::wipe(stream, sizeof stream);
}

} // namespace gostcrypto
