/*
 * Builds PKCS#12, PEM and PKCS#7 files by running openssl through the shell on the generated test
 * certificates. The first call of the accessor does the work under a once flag, and later calls
 * return the same static struct. The steps depend on their order, since the truncated container is
 * cut from one finished earlier.
 */
#include "client_cert_files.h"

#include "test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace veltrak::test {

namespace {

std::string made_dir;

// Runs as an exit handler, where an escaping exception would terminate the process, so errors go
// into an error_code and are dropped.
void remove_made_dir()
{
    std::error_code ignored;
    if (!made_dir.empty())
        std::filesystem::remove_all(made_dir, ignored);
}

// The OPENSSL_CONF prefix holds for this one command and leaves the test's own environment alone.
void run(const std::string& command)
{
    const std::string line = "OPENSSL_CONF='" + generated_test_certs().gost_conf + "' " + command + " 2>/dev/null";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("fixture command failed: " + command);
}

// Makes the value one shell word; unquoted, the spaces in the password would split it into several
// arguments.
std::string q(const std::string& path)
{
    return "'" + path + "'";
}

} // namespace

const client_cert_files& generated_client_cert_files()
{
    static client_cert_files files;
    static std::once_flag once;
    // An exception leaves the flag unset, so the next call runs the whole block again.
    std::call_once(once, [] {
        const test_certs& certs = generated_test_certs();
        char pattern[] = "/tmp/veltrak-import-XXXXXX";
        files.dir = mkdtemp(pattern);
        made_dir = files.dir;
        // Exit handlers and static destructors run in reverse order of registration, so with a
        // first call from a running test, made_dir still exists when the handler reads it.
        std::atexit(remove_made_dir);
        auto path = [](const char* name) { return files.dir + "/" + name; };

        files.password = "Correct horse 1";
        files.password_file = path("password.txt");
        std::ofstream(files.password_file) << files.password << "\n";

        const std::string client = "-in " + q(certs.file("client-gost.crt")) + " -inkey " +
                                   q(certs.file("client-gost.key")) + " -certfile " + q(certs.ca_gost) +
                                   " -name 'Veltrak Test Client' -passout " + q("pass:" + files.password);
        files.p12_aes = path("client-aes.p12");
        run("openssl pkcs12 -export " + client + " -out " + q(files.p12_aes));
        files.p12_legacy = path("client-legacy.pfx");
        run("openssl pkcs12 -export -legacy " + client + " -out " + q(files.p12_legacy));
        files.p12_gost89 = path("client-gost89.p12");
        run("openssl pkcs12 -export -keypbe gost89 -certpbe gost89 -macalg md_gost12_256 " + client + " -out " +
            q(files.p12_gost89));
        files.p12_kuznyechik = path("client-kuznyechik.p12");
        run("openssl pkcs12 -export -keypbe kuznyechik-ctr-acpkm -certpbe kuznyechik-ctr-acpkm "
            "-macalg md_gost12_512 " +
            client + " -out " + q(files.p12_kuznyechik));
        files.p12_legacy_empty = path("client-legacy-empty.p12");
        // Spelled out instead of using `client`, which would bring in the other password, the CA
        // chain and the friendly name.
        run("openssl pkcs12 -export -legacy -in " + q(certs.file("client-gost.crt")) + " -inkey " +
            q(certs.file("client-gost.key")) + " -passout pass: -out " + q(files.p12_legacy_empty));
        files.p12_rsa = path("server-rsa.p12");
        run("openssl pkcs12 -export -in " + q(certs.file("server-rsa.crt")) + " -inkey " + q(certs.server_rsa_key) +
            " -passout " + q("pass:" + files.password) + " -out " + q(files.p12_rsa));

        // Half of the bytes, rounded down: 3001 would leave 1500. The outer DER length still
        // announces the full size.
        std::ifstream whole(files.p12_aes, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
        files.p12_truncated = path("client-truncated.p12");
        std::ofstream(files.p12_truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);

        files.pem_foreign = path("client-foreign.pem");
        std::filesystem::copy_file(certs.client_foreign_pem, files.pem_foreign);
        files.cert_only = path("client-gost.crt");
        std::filesystem::copy_file(certs.file("client-gost.crt"), files.cert_only);
        files.roots_p7b = path("roots.p7b");
        run("openssl crl2pkcs7 -nocrl -certfile " + q(certs.ca_gost) + " -certfile " + q(certs.ca_foreign) + " -out " +
            q(files.roots_p7b));
    });
    return files;
}

} // namespace veltrak::test
