// The cipher suites the benchmark compares, and where the upstream server offers each.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct suite
{
    std::string name; // OpenSSL cipher name, also what stunnel's `ciphers` takes
    std::string tag;  // short name for profiles, file names and the report
};

// GOST2012-GOST8912-GOST8912, the Kuznyechik and Magma suites, and an AES suite as control.
const std::vector<suite>& all_suites();

// Looks a suite up by its name or tag; throws when unknown.
const suite& find_suite(const std::string& name_or_tag);

// Upstream server ports: one resumable listener per suite from `base`, then one listener per
// suite that refuses resumption.
unsigned short resumable_port(unsigned short base, const suite& s);
unsigned short full_handshake_port(unsigned short base, const suite& s);

} // namespace bench
