/*
 * Runs the certificate script at most once per successful process start-up and hands out the
 * resulting paths through one shared struct; a small helper reads a PEM certificate back from
 * disk. The static struct is filled under std::call_once, so concurrent first callers wait until
 * the paths are set. Only paths are stored, and the existence of the single files is not checked.
 */
#include "test_certs.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace veltrak::test {

std::string test_certs::file(const std::string& name) const
{
    return dir + "/" + name;
}

const test_certs& generated_test_certs()
{
    static test_certs certs;
    static std::once_flag once;
    // When the lambda throws, the once_flag stays unset, so the next call runs the script again
    // instead of returning empty paths.
    std::call_once(once, [] {
        const std::string dir = VELTRAK_TEST_CERTS_DIR;
        const std::string command =
            std::string("'") + VELTRAK_SOURCE_DIR + "/tools/make-test-certs.sh' '" + dir + "' > /dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("tools/make-test-certs.sh failed for " + dir);
        // Has to be set before the lines below, because file() builds each path from it.
        certs.dir = dir;
        certs.gost_conf = certs.file("gost.cnf");
        certs.ca_gost = certs.file("ca-gost.crt");
        certs.ca_gost_crl = certs.file("ca-gost.crl");
        certs.server_gost_chain = certs.file("server-gost-chain.pem");
        certs.server_gost_key = certs.file("server-gost.key");
        certs.client_gost_pem = certs.file("client-gost.pem");
        certs.client_gost_p12 = certs.file("client-gost.p12");
        certs.ca_foreign = certs.file("ca-foreign.crt");
        certs.client_foreign_pem = certs.file("client-foreign.pem");
        certs.ca_rsa = certs.file("ca-rsa.crt");
        certs.server_rsa_chain = certs.file("server-rsa-chain.pem");
        certs.server_rsa_key = certs.file("server-rsa.key");
        certs.localhost_crt = certs.file("localhost.crt");
        certs.localhost_key = certs.file("localhost.key");
        certs.dh_pem = certs.file("dh.pem");
        certs.store = certs.file("store");
        certs.store_two = certs.file("store-two");
    });
    return certs;
}

X509* read_pem_certificate(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return nullptr;
    // A file without a readable certificate gives null too, and leaves its error in this thread's
    // OpenSSL queue.
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return cert;
}

} // namespace veltrak::test
