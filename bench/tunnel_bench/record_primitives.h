// The GOST record primitives inside the benchmark process: the GOST engine's or veltrak's own
// (gostrecord), switched for the in-memory seal limit, and the raw speed of each side by side.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Makes veltrak's own primitives (true) or the GOST engine's (false) the ones libssl's record
// layer uses in this process from the next SSL_CTX on.
void use_record_primitives(bool ours);

struct primitive_speed
{
    std::string name;
    std::string unit; // "MB/s" (higher is better) or "us/record" (lower is better)
    double engine;
    double ours;
};

// Each primitive on 9009-byte pieces for `seconds` of this thread's CPU time per side, through
// the same EVP calls libssl makes; the per-record TLSTREE key change with consecutive sequence
// numbers.
std::vector<primitive_speed> measure_primitive_speeds(double seconds);

} // namespace bench
