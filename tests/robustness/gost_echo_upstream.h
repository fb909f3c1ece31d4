#pragma once

// The well-behaved remote server: GOST TLS with the test CA's "localhost" certificate, asking for
// the tunnel's client certificate, echoing every byte; a session quiet for a few seconds after its
// last echo is ended, as a real server's idle timeout does.
#include "tls_test_server.h"

#include <memory>

std::unique_ptr<veltrak::test::tls_test_server> start_gost_echo_upstream();
