/*
 * Switches the process between two implementations of the GOST ciphers and MACs, and times both
 * through the same EVP calls. Both engines come from load_gost_engine, directly or as the base of
 * record_engine. measure_primitive_speeds names the engine in each init call, so its figures do
 * not depend on the default that use_record_primitives has set. The timing loops count CPU time of
 * the calling thread, so time spent waiting for a core is left out.
 */
#include "record_primitives.h"

#include "tls_support.h"

#include "gostrecord/record_engine.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <ctime>
#include <functional>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

constexpr int md_ctrl_set_key = EVP_MD_CTRL_ALG_CTRL + 4;
constexpr std::size_t piece = 9009;

// Built on first use and kept for the life of the process. If building throws, the static stays
// uninitialised and the next call tries again.
ENGINE* record_engine()
{
    static ENGINE* engine = [] {
        ENGINE* e = gostrecord::new_record_engine(load_gost_engine());
        if (!e)
            throw std::runtime_error("veltrak's record primitives cannot be built: " + openssl_errors());
        return e;
    }();
    return engine;
}

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `step` until `seconds` of CPU time have passed; CPU seconds per step.
double seconds_per_step(double seconds, const std::function<void()>& step)
{
    const double start = thread_cpu_seconds();
    double elapsed = 0;
    std::size_t steps = 0;
    while (elapsed < seconds) {
        // Reads the clock once per 16 steps to keep its cost out of the result. Running past the
        // limit does no harm, as the extra steps count in both time and number.
        for (int i = 0; i < 16; ++i)
            step();
        steps += 16;
        elapsed = thread_cpu_seconds() - start;
    }
    return elapsed / static_cast<double>(steps);
}

// Turns a failed OpenSSL call into an exception that carries the text of its error queue.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + openssl_errors());
}

// CPU seconds per step, encrypting in place under a random key. A step is one whole piece, or with
// tlstree one key change followed by a single byte, so that the key change and not the bulk cipher
// dominates.
double cipher_seconds(ENGINE* impl, int nid, double seconds, bool tlstree)
{
    unsigned char key[32], iv[8];
    RAND_bytes(key, sizeof key);
    RAND_bytes(iv, sizeof iv);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    check(EVP_CipherInit_ex(ctx, EVP_get_cipherbynid(nid), impl, key, iv, 1) == 1, "cipher init");
    std::vector<unsigned char> data(piece, 'x');
    std::uint64_t seq = 0;
    const double per_step = seconds_per_step(seconds, [&] {
        if (tlstree) {
            unsigned char number[8];
            // Counts up before use, so the first number is 1. It is written with the highest byte
            // first: 258 ends in the bytes 1, 2.
            const std::uint64_t n = ++seq;
            for (int i = 0; i < 8; ++i)
                number[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_TLSTREE, 0, number);
            EVP_Cipher(ctx, data.data(), data.data(), 1);
        } else {
            EVP_Cipher(ctx, data.data(), data.data(), piece);
        }
    });
    EVP_CIPHER_CTX_free(ctx);
    return per_step;
}

// Times only the update calls. The MAC is never finalised, so all steps feed one running message
// under the same key.
double mac_seconds(ENGINE* impl, int nid, double seconds)
{
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(nid), impl) == 1, "MAC init");
    // The key goes in after the init, because the control call is handled by the digest that the
    // init has chosen.
    check(EVP_MD_CTX_ctrl(ctx, md_ctrl_set_key, 32, key) == 1, "MAC key");
    std::vector<unsigned char> data(piece, 'x');
    const double per_step = seconds_per_step(seconds, [&] { EVP_DigestUpdate(ctx, data.data(), piece); });
    EVP_MD_CTX_free(ctx);
    return per_step;
}

} // namespace

void use_record_primitives(bool ours)
{
    ENGINE* gost = load_gost_engine();
    if (ours) {
        check(gostrecord::make_default(record_engine()), "veltrak's record primitives as default");
        return;
    }
    check(ENGINE_set_default(gost, ENGINE_METHOD_CIPHERS | ENGINE_METHOD_DIGESTS) == 1, "engine default");
    // Setting the default engine does not change OpenSSL's table of digest names, so the engine's
    // MACs are entered there as well.
    for (int nid : {NID_kuznyechik_mac, NID_magma_mac, NID_gost_mac_12})
        check(EVP_add_digest(ENGINE_get_digest(gost, nid)) == 1, "engine MAC by name");
}

std::vector<primitive_speed> measure_primitive_speeds(double seconds)
{
    ENGINE* engines[2] = {load_gost_engine(), record_engine()};
    std::vector<primitive_speed> result;
    // Converts seconds per piece to millions of bytes per second: 90.09 us for 9009 bytes gives
    // 100.
    const auto rate = [](double per_step) { return static_cast<double>(piece) / per_step / 1e6; };
    const struct
    {
        const char* name;
        int nid;
    } ciphers[] = {
        {"kuznyechik-ctr-acpkm", NID_kuznyechik_ctr_acpkm},
        {"magma-ctr-acpkm", NID_magma_ctr_acpkm},
        {"gost89-cnt-12 (key meshing)", NID_gost89_cnt_12},
    };
    for (const auto& c : ciphers) {
        primitive_speed s{c.name, "MB/s", 0, 0};
        s.engine = rate(cipher_seconds(engines[0], c.nid, seconds, false));
        s.ours = rate(cipher_seconds(engines[1], c.nid, seconds, false));
        result.push_back(s);
    }
    const struct
    {
        const char* name;
        int nid;
    } macs[] = {
        {"kuznyechik-mac (OMAC)", NID_kuznyechik_mac},
        {"magma-mac (OMAC)", NID_magma_mac},
        {"gost-mac-12 (IMIT, key meshing)", NID_gost_mac_12},
    };
    for (const auto& m : macs) {
        primitive_speed s{m.name, "MB/s", 0, 0};
        s.engine = rate(mac_seconds(engines[0], m.nid, seconds));
        s.ours = rate(mac_seconds(engines[1], m.nid, seconds));
        result.push_back(s);
    }
    // Key change figures are taken for the first two ciphers only. They are times in microseconds,
    // not rates, so here the smaller one is better.
    for (const auto& c : {ciphers[0], ciphers[1]}) {
        primitive_speed s{std::string(c.name) + " TLSTREE record key", "us/record", 0, 0};
        s.engine = 1e6 * cipher_seconds(engines[0], c.nid, seconds, true);
        s.ours = 1e6 * cipher_seconds(engines[1], c.nid, seconds, true);
        result.push_back(s);
    }
    return result;
}

} // namespace bench
