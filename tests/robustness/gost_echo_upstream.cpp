#include "gost_echo_upstream.h"

#include "test_certs.h"

std::unique_ptr<veltrak::test::tls_test_server> start_gost_echo_upstream()
{
    const auto& certs = veltrak::test::generated_test_certs();
    veltrak::test::tls_server_options o;
    o.cert_file = certs.server_gost_chain;
    o.key_file = certs.server_gost_key;
    o.ca_file = certs.ca_gost;
    o.cipher_list = "GOST2012-GOST8912-GOST8912";
    o.max_version = TLS1_2_VERSION;
    o.request_client_cert = true;
    o.require_client_cert = true;
    return std::make_unique<veltrak::test::tls_test_server>(o);
}
