// platform_bench: how fast the platform layer seals and opens records, against plain OpenSSL over
// memory BIOs doing the same work with the same suite. Both clients talk to one in-process OpenSSL
// server; only the client's calls are timed (the server's share is the same for both).
//
//   platform_bench [megabytes per measurement, default 24]

#include "allocation_counter.h"
#include "memory_peer.h"
#include "platform/record_primitives.h"

#include "test_certs.h"
#include "tls_test_server.h"

#include <openssl/err.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace platform_bench;

namespace {

// Records handled between two clock readings. Sealing and opening are timed once per batch, so the
// clock calls are spread over 32 records.
constexpr int batch = 32;

// Totals of one contender over one connection. bytes counts plaintext in both directions, and ok
// is combined with &=, so one failure sticks.
struct figures
{
    double seal_seconds = 0;
    double open_seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    std::uint64_t allocations = 0;
    bool ok = true;

    double rate() const { return bytes / (seal_seconds + open_seconds) / 1e6; } // MB/s of seal + open
};

// The server opens the client's records and sends as many of its own back, one record each.
bool server_turn(server_end& server, const std::vector<std::vector<unsigned char>>& sealed, std::size_t size,
                 std::vector<std::vector<unsigned char>>& from_server, const std::vector<char>& data)
{
    std::vector<char> sink(size);
    for (const auto& record : sealed) {
        BIO_write(server.in, record.data(), static_cast<int>(record.size()));
        // A single read returns the data of at most one record, so asking for exactly size bytes
        // checks that every sealed record arrived whole and decrypted. All sizes used are within
        // the 16384-byte limit of a TLS record.
        if (SSL_read(server.ssl, sink.data(), static_cast<int>(size)) != static_cast<int>(size))
            return false;
    }
    for (auto& record : from_server) {
        if (SSL_write(server.ssl, data.data(), static_cast<int>(size)) != static_cast<int>(size))
            return false;
        // The BIO is emptied after each write, so what is pending is exactly the record just
        // written. This is how each element comes to hold one record.
        record.resize(static_cast<std::size_t>(BIO_pending(server.out)));
        BIO_read(server.out, record.data(), static_cast<int>(record.size()));
    }
    return true;
}

// CPU time of this thread: other load on the machine does not count against either contender.
double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double seconds_since(double start)
{
    return cpu_now() - start;
}

// Needs a finished handshake on both sides. Each turn seals a batch, lets the server answer
// outside the timed stretches and opens the answers. Whole batches are run, so total is usually
// overshot: with 16384-byte records a batch adds 1048576 bytes, and 24 MB take 23 batches.
figures run_layer(CtxtHandle& context, server_end& server, std::size_t size, std::uint64_t total)
{
    figures f;
    SecPkgContext_StreamSizes sizes{};
    QueryContextAttributesA(&context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    const std::vector<char> data(size, 'v');
    std::vector<std::vector<unsigned char>> sealed(batch,
                                                   std::vector<unsigned char>(sizes.cbHeader + size + sizes.cbTrailer));
    std::vector<std::vector<unsigned char>> from_server(batch);
    std::vector<std::size_t> lengths(batch);
    while (f.bytes < total) {
        // Undoes the trimming of the previous turn. The vectors keep their capacity, and this is
        // done before the allocation count and the clock start.
        for (auto& record : sealed)
            record.resize(sizes.cbHeader + size + sizes.cbTrailer);
        std::uint64_t before = allocations();
        double start = cpu_now();
        for (int i = 0; i < batch; ++i) {
            unsigned char* base = sealed[i].data();
            // EncryptMessage overwrites the plaintext with ciphertext, so it must be copied in
            // anew for each record. The copy counts towards the layer's time.
            std::memcpy(base + sizes.cbHeader, data.data(), size);
            // Header, data and trailer lie back to back in one vector, so the result can go to the
            // server as one piece.
            SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, base},
                                    {static_cast<ULONG>(size), SECBUFFER_DATA, base + sizes.cbHeader},
                                    {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, base + sizes.cbHeader + size},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
            f.ok &= EncryptMessage(&context, 0, &message, 0) == SEC_E_OK;
            // The trailer size from the stream sizes is an upper bound, and the call sets the
            // length really used. The sum is the record's length on the wire.
            lengths[i] = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        }
        f.seal_seconds += seconds_since(start);
        f.allocations += allocations() - before;
        // Cut to the wire length only after the clock has stopped; otherwise unused trailer bytes
        // would reach the server as the start of another record.
        for (int i = 0; i < batch; ++i)
            sealed[i].resize(lengths[i]);

        f.ok &= server_turn(server, sealed, size, from_server, data);

        before = allocations();
        start = cpu_now();
        for (auto& record : from_server) {
            // The call decrypts in place and needs the three empty buffers to describe what it
            // found. The plaintext is expected in the second one, behind the record header, and
            // must have the full length.
            SecBuffer buffers[4] = {{static_cast<ULONG>(record.size()), SECBUFFER_DATA, record.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
            f.ok &= DecryptMessage(&context, &message, 0, nullptr) == SEC_E_OK && buffers[1].cbBuffer == size;
        }
        f.open_seconds += seconds_since(start);
        f.allocations += allocations() - before;
        // Both directions count: a batch of 1024-byte records adds 2 * 32 * 1024 = 65536 bytes and
        // 64 records.
        f.bytes += 2 * batch * size;
        f.records += 2 * batch;
        if (!f.ok)
            break;
    }
    return f;
}

// Mirrors run_layer step by step with the same batch, data and accounting, so that the two rates
// can be compared. A change to what is timed in one has to be made in the other.
figures run_plain(plain_client& client, server_end& server, std::size_t size, std::uint64_t total)
{
    figures f;
    const std::vector<char> data(size, 'v');
    // 512 bytes of slack for what TLS adds to the plaintext, so that one BIO_read takes the whole
    // record.
    std::vector<std::vector<unsigned char>> sealed(batch, std::vector<unsigned char>(size + 512));
    std::vector<std::vector<unsigned char>> from_server(batch);
    std::vector<char> plaintext(size);
    while (f.bytes < total) {
        for (auto& record : sealed)
            record.resize(size + 512);
        std::uint64_t before = allocations();
        double start = cpu_now();
        for (auto& record : sealed) {
            f.ok &= SSL_write(client.ssl, data.data(), static_cast<int>(size)) == static_cast<int>(size);
            const int n = BIO_read(client.out, record.data(), static_cast<int>(record.size()));
            f.ok &= n > 0;
            // BIO_read gives a negative number when nothing is waiting. Turned into size_t it
            // would be enormous, so it is raised to 0, and ok already records the failure.
            record.resize(static_cast<std::size_t>(std::max(n, 0)));
        }
        f.seal_seconds += seconds_since(start);
        f.allocations += allocations() - before;

        f.ok &= server_turn(server, sealed, size, from_server, data);

        before = allocations();
        start = cpu_now();
        for (auto& record : from_server) {
            BIO_write(client.in, record.data(), static_cast<int>(record.size()));
            f.ok &= SSL_read(client.ssl, plaintext.data(), static_cast<int>(size)) == static_cast<int>(size);
        }
        f.open_seconds += seconds_since(start);
        f.allocations += allocations() - before;
        f.bytes += 2 * batch * size;
        f.records += 2 * batch;
        if (!f.ok)
            break;
    }
    return f;
}

struct suite
{
    const char* name;
    bool gost;
};

} // namespace

int main(int argc, char** argv)
{
    count_openssl_allocations();
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 24;
    // An argument of 0, or text that is no number, counts as 1 MB, so at least one batch is run.
    // The default 24 becomes 24000000 bytes.
    const std::uint64_t total = std::max<std::uint64_t>(megabytes, 1) * 1000000;
    const auto& certs = veltrak::test::generated_test_certs();
    veltrak::test::load_gost_engine();
    veltrak::platform::install_record_primitives();

    CredHandle credentials{};
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // Leaves checking the server's certificate to the caller, so the generated test chain needs no
    // trusted root.
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    char package[] = UNISP_NAME_A;
    if (AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                  &credentials, nullptr) != SEC_E_OK) {
        std::fprintf(stderr, "platform_bench: no credentials\n");
        return 1;
    }

    const suite suites[] = {{"GOST2012-GOST8912-GOST8912", true},
                            {"GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", true},
                            {"ECDHE-RSA-AES128-GCM-SHA256", false}};
    const std::size_t sizes[] = {1024, 9009, 16384};
    std::printf("Seal + open rate, client side only, thread CPU time, best of 5 alternating rounds of %llu MB each\n",
                static_cast<unsigned long long>(megabytes));
    std::printf("%-36s %6s %12s %12s %7s %16s %16s\n", "suite", "record", "layer MB/s", "OpenSSL MB/s", "ratio",
                "layer allocs/rec", "OpenSSL allocs/rec");
    int status = 0;
    for (const suite& s : suites) {
        for (std::size_t size : sizes) {
            figures best_layer, best_plain;
            for (int round = 0; round < 5; ++round) {
                // Each contender gets its own server and a new connection in every round, so keys
                // and record numbers of one run do not carry over to another.
                server_end layer_server;
                server_end plain_server;
                const std::string cert = s.gost ? certs.server_gost_chain : certs.server_rsa_chain;
                const std::string key = s.gost ? certs.server_gost_key : certs.server_rsa_key;
                if (!make_server(layer_server, cert, key, s.name) || !make_server(plain_server, cert, key, s.name)) {
                    std::fprintf(stderr, "platform_bench: server for %s cannot start\n", s.name);
                    return 1;
                }
                CtxtHandle context{};
                plain_client plain;
                if (!layer_handshake(credentials, layer_server, context) ||
                    !plain_handshake(plain, plain_server, s.name)) {
                    std::fprintf(stderr, "platform_bench: handshake with %s failed\n", s.name);
                    return 1;
                }
                const figures layer = run_layer(context, layer_server, size, total);
                const figures openssl = run_plain(plain, plain_server, size, total);
                DeleteSecurityContext(&context);
                if (!layer.ok || !openssl.ok) {
                    std::fprintf(stderr, "platform_bench: records failed with %s\n", s.name);
                    return 1;
                }
                // In round 0 the best figures are still empty and their rate is 0/0, not a number.
                // Comparing with that is always false, so the first round has to be taken
                // explicitly.
                if (layer.rate() > best_layer.rate() || round == 0)
                    best_layer = layer;
                if (openssl.rate() > best_plain.rate() || round == 0)
                    best_plain = openssl;
            }
            const double ratio = best_layer.rate() / best_plain.rate();
            // Allocations are those of the fastest round, averaged over sealed and opened records
            // together.
            std::printf("%-36s %6zu %12.1f %12.1f %7.3f %16.3f %16.3f\n", s.name, size, best_layer.rate(),
                        best_plain.rate(), ratio, double(best_layer.allocations) / best_layer.records,
                        double(best_plain.allocations) / best_plain.records);
            // A layer slower than 90% of plain OpenSSL makes the exit status 2, but the remaining
            // cases are still measured. For example, 450 against 520 MB/s is 0.865 and sets it.
            // Status 1 means that a connection or a record failed.
            if (ratio < 0.9)
                status = 2;
        }
    }
    FreeCredentialsHandle(&credentials);
    return status;
}
