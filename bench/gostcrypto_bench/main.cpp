// Speed of the gostcrypto primitives on one core, run by hand:
//   gostcrypto_bench [seconds-per-figure]
// Times are CPU time of the thread. Prints MB/s for the bulk transforms and microseconds for key set-ups and
// whole-record sealing and opening (TLSTREE keys, MAC, encryption) per suite.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "gostcrypto/gostcrypto.h"

using namespace gostcrypto;

namespace {

// Least CPU time in seconds spent on one figure; main overwrites it with the first argument. It
// must be above zero, because time_per_call divides by the number of calls made within it.
double seconds_per_figure = 0.5;

// CPU time of this thread, so that other load on the machine skews less.
double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs op until the time is up; returns seconds per call.
double time_per_call(const std::function<void()>& op)
{
    // The batch doubles after each clock reading, so reading the clock adds little even when op is
    // tiny. Batches of 1, 2 and 4 give 7 calls for three readings. The last batch may run well
    // past the limit, which does no harm because calls and elapsed are taken at the same point.
    uint64_t calls = 0;
    const double start = cpu_seconds();
    double elapsed = 0;
    uint64_t batch = 1;
    while (elapsed < seconds_per_figure) {
        for (uint64_t i = 0; i < batch; ++i)
            op();
        calls += batch;
        batch *= 2;
        elapsed = cpu_seconds() - start;
    }
    return elapsed / double(calls);
}

// Takes the bytes one call of op processes and prints decimal megabytes: 16384 bytes in 16.384 us
// come out as 1000.0 MB/s.
void rate(const char* name, size_t bytes, const std::function<void()>& op)
{
    double t = time_per_call(op);
    std::printf("%-40s %9.1f MB/s\n", name, double(bytes) / t / 1e6);
}

void latency(const char* name, const std::function<void()>& op)
{
    std::printf("%-40s %9.2f us\n", name, time_per_call(op) * 1e6);
}

// Writes to a volatile must really happen, so storing one byte of each key set-up here keeps the
// compiler from dropping work whose result nobody uses.
volatile uint8_t sink;

// One record's cost per call: microseconds and MB/s of fragment.
void per_record(const char* name, size_t len, const std::function<void()>& op)
{
    const double t = time_per_call(op);
    // len counts the fragment alone. Header and MAC bytes add to the time but not to the MB/s.
    std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
}

} // namespace

// The bulk figures set their objects up once and then keep feeding them, so they show the pure
// transform. The TLSTREE record figures build MAC and cipher contexts inside the timed call, since
// every record may have new keys.
int main(int argc, char** argv)
{
    if (argc > 1)
        seconds_per_figure = std::atof(argv[1]);
    // The last eight bytes of iv are zero. mac has room for the longest tag used here, 16 bytes;
    // the others take 8 or 4. The tags are never compared with anything.
    uint8_t key[32], iv[16] = {1, 2, 3, 4, 5, 6, 7, 8}, mac[16];
    // Wraps modulo 256: byte 0 is 1, byte 1 is 38, byte 7 is 260 - 256 = 4. As 37 is odd, all 32
    // bytes differ.
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(i * 37 + 1);
    const size_t n = 16384;
    // The extra 16 bytes hold the tag behind the largest record of 16384 bytes.
    std::vector<uint8_t> in(n, 0x5a), out(n + 16);

    std::printf("bulk, %zu-byte calls\n", n);
    {
        kuznyechik_ctr c;
        // The third argument is the section length after which the key changes. The position
        // carries over between calls, so each 16384-byte call covers four sections of 4 KiB.
        c.init(key, iv, kuznyechik_tls_section);
        rate("kuznyechik ctr-acpkm (4 KiB sections)", n, [&] { c.update(in.data(), out.data(), n); });
        kuznyechik_ctr p;
        // Section length 0 gives the counter mode without key changes, so the gap to the figure
        // above is the cost of re-keying.
        p.init(key, iv, 0);
        rate("kuznyechik ctr", n, [&] { p.update(in.data(), out.data(), n); });
        kuznyechik_omac m;
        m.init(key);
        // final is not called: the figure is for absorbing one ever longer message, without the
        // closing step.
        rate("kuznyechik omac", n, [&] { m.update(in.data(), n); });
    }
    {
        magma_ctr c;
        c.init(key, iv, magma_tls_section);
        rate("magma ctr-acpkm (1 KiB sections)", n, [&] { c.update(in.data(), out.data(), n); });
        magma_omac m;
        m.init(key);
        rate("magma omac", n, [&] { m.update(in.data(), n); });
    }
    {
        gost28147_cnt c;
        c.init(key, iv, true);
        rate("gost28147 cnt (key meshing)", n, [&] { c.update(in.data(), out.data(), n); });
        gost28147_imit m;
        m.init(key, true);
        rate("gost28147 imit (key meshing)", n, [&] { m.update(in.data(), n); });
    }
    {
        streebog s;
        // The digest length is in bytes, 32 for 256 bits.
        s.init(32);
        rate("streebog-256", n, [&] { s.update(in.data(), n); });
    }

    std::printf("\nset-ups\n");
    {
        kuznyechik_key k;
        latency("kuznyechik key schedule", [&] {
            k.set(key);
            // Index 9 is the last of the ten round keys, so the whole schedule has to be computed
            // before this read.
            sink = uint8_t(k.rk[9][0]);
        });
        magma_key mk;
        latency("magma key", [&] {
            mk.set(key);
            sink = uint8_t(mk.k[0]);
        });
        tlstree t;
        t.init(tlstree_suite::kuznyechik, key);
        uint64_t seq = 0;
        // The mask keeps the number within 0 to 63, and after 63 comes 0 again. In the TLSTREE
        // parameters of this suite these 64 records share one lowest-level key, so after the first
        // call the derived levels can be reused.
        latency("tlstree, cached levels (next record)", [&] { sink = t.key(seq++ & 63)[0]; });
        latency("tlstree, all three levels", [&] {
            // Without dropping the cached levels, asking for record 0 again would be answered from
            // the cache instead of deriving the key.
            t.valid = false;
            sink = t.key(0)[0];
        });
    }

    std::printf("\nsealing one record (TLSTREE + MAC + encryption), consecutive seqnums\n");
    // 9009 is 563 * 16 + 1, so that length ends in a partial block for both the 16-byte and the
    // 8-byte cipher.
    for (size_t len : {size_t(1024), size_t(9009), size_t(16384)}) {
        char name[64];
        {
            // One tree for the MAC key and one for the encryption key, each with its own cache.
            // They live outside the timed call so that consecutive records profit from the cached
            // levels, as on a real connection.
            tlstree mt, et;
            mt.init(tlstree_suite::kuznyechik, key);
            et.init(tlstree_suite::kuznyechik, key);
            uint64_t seq = 0;
            std::snprintf(name, sizeof name, "kuznyechik %zu bytes", len);
            double t = time_per_call([&] {
                kuznyechik_omac m;
                m.init(mt.key(seq));
                // This variant absorbs the fragment only and leaves the tag in mac unencrypted, so
                // it handles slightly fewer bytes than the fused ones below, which also take a
                // header.
                m.update(in.data(), len);
                m.final(mac, 16);
                kuznyechik_ctr c;
                c.init(et.key(seq), iv, kuznyechik_tls_section);
                c.update(in.data(), out.data(), len);
                ++seq;
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
        {
            tlstree mt, et;
            mt.init(tlstree_suite::kuznyechik, key);
            et.init(tlstree_suite::kuznyechik, key);
            uint64_t seq = 0;
            // The 13 bytes a TLS 1.2 MAC covers before the fragment: sequence number, type 23
            // (application data), version 3.3 and the big-endian length. For 9009 the length bytes
            // are 35 and 49, as 35 * 256 + 49 = 9009. The sequence number stays zero while seq
            // advances the keys, which makes no difference to the time.
            uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
            std::snprintf(name, sizeof name, "kuznyechik %zu bytes, fused", len);
            double t = time_per_call([&] {
                kuznyechik_seal_record(mt.key(seq), et.key(seq), iv, header, in.data(), out.data(), len);
                ++seq;
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
        {
            tlstree mt, et;
            mt.init(tlstree_suite::kuznyechik, key);
            et.init(tlstree_suite::kuznyechik, key);
            uint64_t seq = 0;
            uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
            // One keystream byte for each byte sent: len for the fragment, then 16 for the tag.
            std::vector<uint8_t> stream(len + 16);
            std::snprintf(name, sizeof name, "kuznyechik %zu bytes, fused, 2 calls", len);
            // As the record engine runs it under libssl: MAC and keystream in one pass at the MAC,
            // the keystream XORed in at the cipher call.
            double t = time_per_call([&] {
                kuznyechik_omac m;
                m.init(mt.key(seq));
                kuznyechik_absorb_record(m, et.key(seq), iv, kuznyechik_tls_section, header, in.data(), len,
                                         stream.data());
                // The tag has to be in place behind the fragment before the loops below, since the
                // second one encrypts it there.
                m.final(out.data() + len, 16);
                // The fragment is combined from in to out, then the tag in place with the
                // keystream bytes that follow those of the fragment.
                for (size_t i = 0; i < len; ++i)
                    out[i] = uint8_t(in[i] ^ stream[i]);
                for (size_t i = len; i < len + 16; ++i)
                    out[i] ^= stream[i];
                ++seq;
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
        {
            tlstree mt, et;
            mt.init(tlstree_suite::magma, key);
            et.init(tlstree_suite::magma, key);
            uint64_t seq = 0;
            std::snprintf(name, sizeof name, "magma %zu bytes", len);
            double t = time_per_call([&] {
                magma_omac m;
                m.init(mt.key(seq));
                m.update(in.data(), len);
                // The Magma suite has an 8-byte tag, so the buffers of its variants grow by 8
                // instead of 16.
                m.final(mac, 8);
                magma_ctr c;
                c.init(et.key(seq), iv, magma_tls_section);
                c.update(in.data(), out.data(), len);
                ++seq;
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
        {
            tlstree mt, et;
            mt.init(tlstree_suite::magma, key);
            et.init(tlstree_suite::magma, key);
            uint64_t seq = 0;
            uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
            std::snprintf(name, sizeof name, "magma %zu bytes, fused", len);
            double t = time_per_call([&] {
                magma_seal_record(mt.key(seq), et.key(seq), iv, header, in.data(), out.data(), len);
                ++seq;
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
        {
            tlstree mt, et;
            mt.init(tlstree_suite::magma, key);
            et.init(tlstree_suite::magma, key);
            uint64_t seq = 0;
            uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
            std::vector<uint8_t> stream(len + 8);
            std::snprintf(name, sizeof name, "magma %zu bytes, fused, 2 calls", len);
            // As the record engine runs it under libssl: MAC and keystream in one pass at the MAC,
            // the keystream XORed in at the cipher call.
            double t = time_per_call([&] {
                magma_omac m;
                m.init(mt.key(seq));
                magma_absorb_record(m, et.key(seq), iv, magma_tls_section, header, in.data(), len, stream.data());
                m.final(out.data() + len, 8);
                for (size_t i = 0; i < len; ++i)
                    out[i] = uint8_t(in[i] ^ stream[i]);
                for (size_t i = len; i < len + 8; ++i)
                    out[i] ^= stream[i];
                ++seq;
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
        {
            // This suite is run without TLSTREE: both contexts are keyed once, outside the timed
            // call, and the cipher's keystream runs on from record to record.
            gost28147_imit m;
            m.init(key, true);
            gost28147_cnt c;
            c.init(key, iv, true);
            std::snprintf(name, sizeof name, "gost28147 %zu bytes", len);
            double t = time_per_call([&] {
                gost28147_imit copy = m; // a copy of the keyed context per record
                copy.update(in.data(), len);
                copy.final(mac, 4);
                c.update(in.data(), out.data(), len);
                // The tag is encrypted straight after the fragment because it takes the next four
                // keystream bytes.
                c.update(mac, out.data() + len, 4);
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
        {
            gost28147_imit m;
            m.init(key, true);
            gost28147_cnt c;
            c.init(key, iv, true);
            uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
            std::snprintf(name, sizeof name, "gost28147 %zu bytes, fused", len);
            double t = time_per_call([&] {
                gost28147_imit copy = m;
                gost28147_seal_record(copy, c, header, in.data(), out.data(), len);
            });
            std::printf("%-40s %9.2f us  %7.1f MB/s\n", name, t * 1e6, double(len) / t / 1e6);
        }
    }

    std::printf("\nopening one record (TLSTREE + decryption + MAC), consecutive seqnums\n");
    // The bytes are filler, not a sealed record. Opening them costs the same, and no tag is
    // checked.
    std::vector<uint8_t> record(n + 16, 0x5a);
    for (size_t len : {size_t(1024), size_t(9009), size_t(16384)}) {
        char name[64];
        uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
        for (bool fused : {false, true}) {
            tlstree mt, et;
            mt.init(tlstree_suite::kuznyechik, key);
            et.init(tlstree_suite::kuznyechik, key);
            uint64_t seq = 0;
            std::snprintf(name, sizeof name, "kuznyechik %zu bytes, open%s", len, fused ? ", fused" : "");
            per_record(name, len, [&] {
                kuznyechik_omac m;
                m.init(mt.key(seq));
                kuznyechik_ctr c;
                c.init(et.key(seq), iv, kuznyechik_tls_section);
                if (fused) {
                    kuznyechik_open_record(m, c, header, record.data(), out.data(), len);
                } else {
                    // Decrypts fragment and tag in one go. The MAC can only follow afterwards, as
                    // it is taken over the header and the decrypted fragment.
                    c.update(record.data(), out.data(), len + 16);
                    m.update(header, 13);
                    m.update(out.data(), len);
                }
                // Shared by both variants: the fused call leaves m absorbed but not finished, just
                // as the separate updates do.
                m.final(mac, 16);
                ++seq;
            });
        }
        for (bool fused : {false, true}) {
            tlstree mt, et;
            mt.init(tlstree_suite::magma, key);
            et.init(tlstree_suite::magma, key);
            uint64_t seq = 0;
            std::snprintf(name, sizeof name, "magma %zu bytes, open%s", len, fused ? ", fused" : "");
            per_record(name, len, [&] {
                magma_omac m;
                m.init(mt.key(seq));
                magma_ctr c;
                c.init(et.key(seq), iv, magma_tls_section);
                if (fused) {
                    magma_open_record(m, c, header, record.data(), out.data(), len);
                } else {
                    c.update(record.data(), out.data(), len + 8);
                    m.update(header, 13);
                    m.update(out.data(), len);
                }
                m.final(mac, 8);
                ++seq;
            });
        }
        for (bool fused : {false, true}) {
            // libssl's MAC of this suite runs across the records of a direction; each record's is a copy finished.
            gost28147_imit m;
            // m is not reset between records here, unlike in the sealing figures, where each
            // record starts from the freshly keyed state.
            m.init(key, true);
            gost28147_cnt c;
            c.init(key, iv, true);
            std::snprintf(name, sizeof name, "gost28147 %zu bytes, open%s", len, fused ? ", fused" : "");
            per_record(name, len, [&] {
                if (fused) {
                    gost28147_open_record(m, c, header, record.data(), out.data(), len);
                } else {
                    c.update(record.data(), out.data(), len + 4);
                    m.update(header, 13);
                    m.update(out.data(), len);
                }
                // Finishing a copy leaves m able to absorb the next record. It has to be copied
                // after this record was absorbed, or the tag would miss it.
                gost28147_imit copy = m;
                copy.final(mac, 4);
            });
        }
    }
    return 0;
}
