#pragma once

// Common ground of the upstream client tests: generated certificates and a certificate store, a GOST
// TLS server on loopback, one I/O context with a socket for the client, and the captured log.
#include "log_capture.h"
#include "test_certs.h"
#include "tls_test_server.h"
#include "upstream/sspi_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct handshake_result
{
    bool completed = false; // `done` ran
    int calls = 0;          // times `done` ran
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    std::vector<char> extra;
    std::chrono::steady_clock::duration elapsed{};
    std::chrono::steady_clock::time_point finished_at{};
};

class upstream_test : public ::testing::Test
{
protected:
    upstream_test();
    ~upstream_test() override;

    static const veltrak::test::test_certs& certs() { return veltrak::test::generated_test_certs(); }

    // A GOST TLS 1.2 server with the given certificate that requires a client certificate of our CA.
    static veltrak::test::tls_server_options gost_server(const std::string& cert_file, const std::string& key_file);
    static veltrak::test::tls_server_options gost_server();

    // Points the certificate store at `dir`; `chosen` names the certificate the selection picks (empty:
    // leave the choice to the store).
    static void use_store(const std::string& dir, const std::string& chosen);
    // Credentials from the store into `creds`; fails the test unless they are acquired.
    void acquire_credentials();

    // Starts the handshake on `socket` towards 127.0.0.1:port; the result fills in as the context runs.
    void start_handshake(boost::asio::ip::tcp::socket& socket, unsigned short port, CtxtHandle& context,
                         handshake_result& result, std::chrono::steady_clock::duration limit = handshake_time_limit);
    // Connects `socket`, runs the whole handshake and returns its result.
    handshake_result handshake(unsigned short port, std::chrono::steady_clock::duration limit = handshake_time_limit);
    // Runs the I/O context until it has no more work (bounded).
    void run_io();

    // Waits (bounded) until `condition` holds, as another thread (a server's) may still be updating it.
    static bool eventually(const std::function<bool()>& condition);

    // Lines at severity `level` or above.
    std::vector<log_line> lines_from(boost::log::trivial::severity_level level) const;

    log_capture log;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    CredHandle creds{};
    bool have_creds = false;
    CtxtHandle context{};
};
