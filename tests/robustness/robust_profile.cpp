/*
 * Fills a tunnel profile from the generated test certificates and the caller's port and descriptor
 * limit.
 */
#include "robust_profile.h"

#include "test_certs.h"

#include <cstdlib>

veltrak::test::tunnel_profile robust_profile(unsigned short upstream_port, long descriptor_limit)
{
    const auto& certs = veltrak::test::generated_test_certs();
    veltrak::test::tunnel_profile profile;
    profile.remote_port = upstream_port;
    profile.cert = certs.localhost_crt;
    profile.key = certs.localhost_key;
    profile.dh = certs.dh_pem;
    profile.store = certs.store;
    const char* level = std::getenv("ROBUST_LOG_LEVEL");
    // atoi yields 0 for text without a leading number, so such a value selects level 0, not 2.
    profile.log_level = level ? std::atoi(level) : 2;
    profile.descriptor_limit = descriptor_limit;
    return profile;
}
