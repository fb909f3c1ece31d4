/*
 * Prepares certificates, credentials and server options for the client tests and drives the
 * handshake under test. The certificate store is chosen through environment variables, so
 * use_store() has to come before acquire_credentials(), which in turn precedes a handshake.
 * Starting a handshake just queues its work; run_io() then carries it out and fills in the result.
 */
#include "upstream_fixture.h"

#include "eventually.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

upstream_test::upstream_test()
{
    use_store(certs().store, "");
}

upstream_test::~upstream_test()
{
    if (have_creds)
        FreeCredentialsHandle(&creds);
}

veltrak::test::tls_server_options upstream_test::gost_server(const std::string& cert_file, const std::string& key_file)
{
    veltrak::test::tls_server_options o;
    o.cert_file = cert_file;
    o.key_file = key_file;
    o.ca_file = certs().ca_gost;
    o.require_client_cert = true;
    o.cipher_list = "GOST2012-GOST8912-GOST8912";
    o.max_version = TLS1_2_VERSION;
    return o;
}

veltrak::test::tls_server_options upstream_test::gost_server()
{
    return gost_server(certs().server_gost_chain, certs().server_gost_key);
}

void upstream_test::use_store(const std::string& dir, const std::string& chosen)
{
    // The environment belongs to the whole process, so the constructor sets it afresh for each
    // test.
    setenv("VELTRAK_CERT_STORE", dir.c_str(), 1);
    if (chosen.empty())
        unsetenv("VELTRAK_CLIENT_CERT");
    else
        setenv("VELTRAK_CLIENT_CERT", chosen.c_str(), 1);
}

void upstream_test::acquire_credentials()
{
    ASSERT_EQ(CreateCredentials(&creds), SEC_E_OK);
    // Not reached when the assertion fails, so the destructor frees nothing that was not acquired.
    have_creds = true;
}

void upstream_test::start_handshake(tcp::socket& s, unsigned short port, CtxtHandle& ctx, handshake_result& result,
                                    std::chrono::steady_clock::duration limit)
{
    // This connect blocks and throws on failure; the clock starts after it, so elapsed leaves out
    // connecting.
    s.connect({asio::ip::address_v4::loopback(), port});
    auto started = std::chrono::steady_clock::now();
    PerformClientHandshake(
        s, &creds, "localhost", &ctx,
        [&result, started](SECURITY_STATUS status, std::vector<char> extra, std::string /*choice_problem*/) {
            // Writes through a reference, so the caller's result must outlive the run. The counter
            // exposes a second call.
            result.completed = true;
            ++result.calls;
            result.status = status;
            result.extra = std::move(extra);
            result.finished_at = std::chrono::steady_clock::now();
            result.elapsed = result.finished_at - started;
        },
        limit);
}

handshake_result upstream_test::handshake(unsigned short port, std::chrono::steady_clock::duration limit)
{
    handshake_result result;
    start_handshake(socket, port, context, result, limit);
    run_io();
    return result;
}

void upstream_test::run_io()
{
    // A context that ran out of work stays stopped, and run_for() would return immediately without
    // this.
    io.restart();
    io.run_for(60s);
}

bool upstream_test::eventually(const std::function<bool()>& condition)
{
    return veltrak::test::eventually(condition, 10s, 5ms);
}

std::vector<log_line> upstream_test::lines_from(boost::log::trivial::severity_level level) const
{
    std::vector<log_line> found;
    for (auto& line : log.lines())
        if (line.severity >= level)
            found.push_back(line);
    return found;
}
