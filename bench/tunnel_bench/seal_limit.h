// What the cipher itself allows: the rate at which OpenSSL alone seals TLS records of one size
// for one suite, on the calling thread, in memory (no sockets, no tunnel).
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct seal_rate
{
    double cpu_seconds_per_gib; // thread CPU time per GiB of plaintext sealed
    double mib_per_second;      // the same as a rate
    double microseconds_per_record;
};

seal_rate measure_seal_rate(const std::string& certs_dir, const std::string& suite, std::size_t record_size,
                            double seconds);

} // namespace bench
