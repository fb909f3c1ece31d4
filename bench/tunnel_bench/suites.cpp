/*
 * Keeps the suites in one fixed order and turns a suite's place in that order into its two port
 * numbers, so adding or moving an entry shifts the ports.
 */
#include "suites.h"

#include <stdexcept>

namespace bench {

const std::vector<suite>& all_suites()
{
    static const std::vector<suite> suites = {
        {"GOST2012-GOST8912-GOST8912", "gost89"},
        {"GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "kuznyechik"},
        {"GOST2012-MAGMA-MAGMAOMAC", "magma"},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", "aes128gcm"},
    };
    return suites;
}

const suite& find_suite(const std::string& name_or_tag)
{
    for (const suite& s : all_suites())
        if (s.name == name_or_tag || s.tag == name_or_tag)
            return s;
    throw std::runtime_error("unknown suite " + name_or_tag);
}

static unsigned short index_of(const suite& s)
{
    const auto& suites = all_suites();
    for (std::size_t i = 0; i < suites.size(); ++i)
        if (suites[i].name == s.name)
            return static_cast<unsigned short>(i);
    throw std::runtime_error("unknown suite " + s.name);
}

unsigned short resumable_port(unsigned short base, const suite& s)
{
    return static_cast<unsigned short>(base + index_of(s));
}

unsigned short full_handshake_port(unsigned short base, const suite& s)
{
    // The second block of ports starts right after the first: with four suites and base 9000,
    // index 2 gives 9002 for resumption and 9000 + 4 + 2 = 9006 for full handshakes.
    return static_cast<unsigned short>(base + all_suites().size() + index_of(s));
}

} // namespace bench
