// Without the GOST engine the layer says so in the log and ordinary TLS still works. Runs in a child
// process of this test binary, whose engine directory is empty.

#include "sspi_test_client.h"

#include "test_certs.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace veltrak::test;

namespace {

TEST(gost_engine, missing_engine_is_logged_and_ordinary_tls_still_works)
{
    // Asks for the certificates here, with the normal engine settings, before the child asks for
    // them with its engine directory pointing nowhere.
    generated_test_certs();
    char self[4096] = {};
    // readlink writes no terminating null. Reading one byte less than the zeroed buffer holds
    // leaves one in place.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The variables are set for the child alone. popen reads just standard output, so 2>&1 is
    // needed to catch log lines written to standard error.
    const std::string command =
        std::string("VELTRAK_ENGINE_CHILD=1 OPENSSL_ENGINES=/nonexistent OPENSSL_CONF=/dev/null '") + self +
        "' --gtest_filter=gost_engine_child.* 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, child);
    std::string output;
    char buffer[4096];
    // Reads until the child closes its output, where fread returns 0, and only then is the exit
    // status collected.
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), child))
        output.append(buffer, n);
    const int status = pclose(child);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("GOST engine not available")) << output;
    // A zero exit status is not enough, since a run whose only test was skipped also ends with 0.
    // The count shows that the child's test really ran.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}

TEST(gost_engine_child, ordinary_handshake_without_the_engine)
{
    // In an ordinary run of the binary this test is also selected, but the engine may be present,
    // so it skips itself.
    if (!std::getenv("VELTRAK_ENGINE_CHILD"))
        GTEST_SKIP() << "runs as the child of gost_engine.missing_engine_is_logged_and_ordinary_tls_still_works";
    const test_certs& certs = generated_test_certs();
    CredHandle credentials{};
    ASSERT_EQ(SEC_E_OK, acquire_client_credentials(nullptr, credentials));
    tls_server_options o;
    o.cert_file = certs.server_rsa_chain;
    o.key_file = certs.server_rsa_key;
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    EXPECT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    std::vector<unsigned char> record;
    ASSERT_EQ(SEC_E_OK, client.seal("plain TLS", record));
    ASSERT_TRUE(client.send(record));
    std::string echoed;
    // 9 is the length of "plain TLS", which the server echoes.
    EXPECT_EQ(SEC_E_OK, client.receive(9, echoed));
    EXPECT_EQ("plain TLS", echoed);
    FreeCredentialsHandle(&credentials);
}

} // namespace
