// Throughput of the tunnel, run on demand (not part of the test suite):
//   veltrak_bench_tunnel_throughput [MiB] [cipher]
// A plain local client sends MiB mebibytes through veltrak to a GOST TLS 1.2 server, then the server
// sends as many back; each direction is timed on its own and checked by digest.
#include "e2e_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

using namespace e2e;
using seconds = std::chrono::duration<double>;

namespace {
// CPU time (user + system) the process has used so far, in seconds: on a busy machine it says more
// about the tunnel's own cost than the wall clock does.
double cpu_seconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoull(field);
        if (i == 15)
            system = std::stoull(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}
} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::string cipher = argc > 2 ? argv[2] : "GOST2012-GOST8912-GOST8912";
    const std::uint64_t size = mib * 1024 * 1024;

    gost_upstream upstream(cipher);
    tunnel_profile profile = upstream.profile();
    profile.log_level = 2;
    profile_tunnel tunnel(profile);

    // Local → remote: from the first byte sent until the server has them all.
    std::string up_received;
    seconds up_time{};
    double up_cpu = 0;
    {
        local_client client(tunnel.port(), local_mode::plain);
        client.send_all(exchange_header(1, size, 0, 16384, "notify"));
        const auto start = std::chrono::steady_clock::now();
        up_cpu = cpu_seconds(tunnel.pid());
        client.send_payload(2, size);
        up_received = upstream.state.upload_digest(1, std::chrono::minutes(10));
        up_time = std::chrono::steady_clock::now() - start;
        up_cpu = cpu_seconds(tunnel.pid()) - up_cpu;
    }
    // Remote → local: from the request until the last byte arrived, in records of 16384 bytes.
    std::pair<std::string, std::uint64_t> down_received;
    seconds down_time{};
    double down_cpu = 0;
    {
        local_client client(tunnel.port(), local_mode::plain);
        const auto start = std::chrono::steady_clock::now();
        down_cpu = cpu_seconds(tunnel.pid());
        client.send_all(exchange_header(2, 0, size, 16384, "notify"));
        down_received = client.receive_digest(size);
        down_time = std::chrono::steady_clock::now() - start;
        down_cpu = cpu_seconds(tunnel.pid()) - down_cpu;
    }

    const bool up_ok = up_received == payload_digest(2, size);
    const bool down_ok = down_received.second == size && down_received.first == payload_digest(5, size);
    std::printf("cipher %s (%s), %llu MiB one way, plain local client\n", cipher.c_str(),
                upstream.server->last_cipher().c_str(), static_cast<unsigned long long>(mib));
    std::printf("local -> remote: %.2f s, %.1f MiB/s, digest %s; veltrak CPU %.2f s (%.1f MiB per CPU second)\n",
                up_time.count(), double(mib) / up_time.count(), up_ok ? "equal" : "DIFFERENT", up_cpu,
                double(mib) / up_cpu);
    std::printf("remote -> local: %.2f s, %.1f MiB/s, digest %s; veltrak CPU %.2f s (%.1f MiB per CPU second)\n",
                down_time.count(), double(mib) / down_time.count(), down_ok ? "equal" : "DIFFERENT", down_cpu,
                double(mib) / down_cpu);
    return up_ok && down_ok ? 0 : 1;
}
