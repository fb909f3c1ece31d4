#include "gost_echo_upstream.h"

std::unique_ptr<veltrak::test::tls_test_server> start_gost_echo_upstream()
{
    return std::make_unique<veltrak::test::tls_test_server>(veltrak::test::gost_client_auth_server_options());
}
