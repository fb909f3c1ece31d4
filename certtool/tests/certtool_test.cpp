// veltrak-certs against real files made by openssl, in a store of its own per test.

#include "commands.h"
#include "console.h"

#include "client_cert_files.h"
#include "per_test_folder.h"
#include "softhsm_token.h"
#include "test_certs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using veltrak::test::client_cert_files;
using veltrak::test::generated_client_cert_files;
using veltrak::test::generated_test_certs;
using veltrak::test::per_test_folder;

namespace {

// What one run of the program left behind. The status stays -1 when the program did not exit by
// itself, for example when a signal ended it.
struct run_result
{
    int status = -1;
    std::string out;
    std::string err;
};

// A file that is missing reads as an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The error code keeps a missing folder from throwing, so the list is empty both for an empty
// folder and for one never created. The "nothing written" checks rely on that.
std::vector<fs::path> files_in(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ignored;
    for (fs::directory_iterator it(folder, ignored), end; it != end; ++it)
        files.push_back(it->path());
    return files;
}

// Only the permission bits are kept. If stat fails the zeroed structure gives 0, which matches
// none of the expected modes.
unsigned mode_of(const fs::path& path)
{
    struct stat info
    {
    };
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Gives each test a store in a folder of its own and runs the built program against it. The
// location travels through the environment, so it holds both for the child process and for
// commands called directly in the test.
class certs_cli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        files = &generated_client_cert_files();
        store = per_test_folder("veltrak-certtool");
        setenv("VELTRAK_CERT_STORE", (store / "certstore").c_str(), 1);
        // HOME moves too, so that nothing looked up below it comes from the developer's own
        // account.
        setenv("HOME", store.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(store); }

    // The program with standard input from `input` (default /dev/null): never a terminal.
    run_result run(const std::vector<std::string>& args, const std::string& input = "/dev/null")
    {
        // The shell needs the folder for the two redirected streams. They land beside certstore,
        // not in it, so they never show up among the store's files.
        fs::create_directories(store);
        std::string command = std::string("'") + VELTRAK_CERTS_BINARY + "'";
        // Single quotes keep spaces and dollar signs from the shell. An argument must not contain
        // a single quote itself.
        for (const auto& arg : args)
            command += " '" + arg + "'";
        command += " < '" + input + "' > '" + (store / "out").string() + "' 2> '" + (store / "err").string() + "'";
        run_result result;
        const int status = std::system(command.c_str());
        // system() returns a wait status, not the exit code, so it has to be unpacked first.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_file(store / "out");
        result.err = read_file(store / "err");
        return result;
    }

    fs::path my() const { return store / "certstore" / "MY"; }
    fs::path root() const { return store / "certstore" / "ROOT"; }

    const client_cert_files* files = nullptr;
    fs::path store;
};

// One kind of importable file. The file is given as a pointer to member because this table is set
// up before the fixture has fetched the generated files; the path is looked up inside the test.
struct import_case
{
    const char* name;
    std::string client_cert_files::*file;
    bool password_from_stdin; // else --password-file (unprotected files get neither)
    bool protected_file;
};

class certtool_import : public certs_cli, public ::testing::WithParamInterface<import_case>
{
};

// Follows an import from start to end: status, printed thumbprint, file name and modes, no
// password in either stream, the listing afterwards and the refusal of a second import.
TEST_P(certtool_import, writes_one_owner_only_file_and_prints_the_thumbprint)
{
    const import_case& c = GetParam();
    const std::string file = files->*c.file;
    // Kept as a lambda because the same command is run again at the end, to see the duplicate
    // refused.
    auto import = [&] {
        if (!c.protected_file)
            return run({"import", file});
        // The password file becomes standard input here, which exercises the path through
        // read_password without a terminal.
        if (c.password_from_stdin)
            return run({"import", file}, files->password_file);
        return run({"import", "--password-file", files->password_file, file});
    };
    const run_result r = import();
    ASSERT_EQ(0, r.status) << r.err;
    const std::string thumbprint = r.out.substr(0, r.out.find('\n'));
    // A SHA-1 thumbprint is 20 bytes, hence 40 hexadecimal digits.
    ASSERT_EQ(40u, thumbprint.size()) << r.out;
    const std::vector<fs::path> written = files_in(my());
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(thumbprint + ".pem", written.front().filename().string());
    // The file holds the private key, so only the owner may read it; the folders above it are
    // checked for the same reason.
    EXPECT_EQ(0600u, mode_of(written.front()));
    EXPECT_EQ(0700u, mode_of(my()));
    EXPECT_EQ(0700u, mode_of(store / "certstore"));
    EXPECT_EQ(std::string::npos, r.out.find(files->password));
    EXPECT_EQ(std::string::npos, r.err.find(files->password));
    // Without a terminal or --add-roots the chain's CA stays out of ROOT.
    EXPECT_TRUE(files_in(root()).empty());

    // What was written is what list shows: a usable client certificate.
    const run_result list = run({"list"});
    EXPECT_NE(std::string::npos, list.out.find("thumbprint:  " + thumbprint)) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("private key: yes")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("client use:  yes")) << list.out;

    // The certificate is in MY by now, so the same command must fail and say why.
    const run_result again = import();
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.err.find("in the store already")) << again.err;
}

// The entry with an empty password counts as unprotected here: it is run without any password and
// has to open all the same. Case names become part of the test names, so they keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    files, certtool_import,
    ::testing::Values(import_case{"pkcs12_aes", &client_cert_files::p12_aes, false, true},
                      import_case{"pkcs12_legacy_password_on_stdin", &client_cert_files::p12_legacy, true, true},
                      import_case{"pkcs12_gost89_streebog_mac", &client_cert_files::p12_gost89, false, true},
                      import_case{"pkcs12_kuznyechik", &client_cert_files::p12_kuznyechik, false, true},
                      import_case{"pkcs12_legacy_empty_password", &client_cert_files::p12_legacy_empty, false, false},
                      import_case{"pem_certificate_and_key", &client_cert_files::pem_foreign, false, false}),
    [](const auto& test) { return std::string(test.param.name); });

// One file that must be refused, with the password to offer and a part of the expected message.
struct refusal_case
{
    const char* name;
    std::string client_cert_files::*file;
    std::string password; // written to a password file; "-" for none given
    const char* says;
};

class certtool_refusal : public certs_cli, public ::testing::WithParamInterface<refusal_case>
{
};

// Looks for a refusal that is complete: status 1, exactly one line on the error stream, nothing on
// the output stream and no file in MY.
TEST_P(certtool_refusal, bad_input_gets_one_line_and_nothing_is_written)
{
    const refusal_case& c = GetParam();
    std::vector<std::string> args{"import"};
    if (c.password != "-") {
        fs::create_directories(store);
        // The temporary stream is closed at the end of this statement, so the password is on disk
        // before the program starts.
        std::ofstream(store / "pw") << c.password << "\n";
        args.insert(args.end(), {"--password-file", (store / "pw").string()});
    }
    args.push_back(files->*c.file);
    const run_result r = run(args);
    EXPECT_EQ(1, r.status);
    // Counts line ends, so a stray prompt or a second message fails the test as well.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_TRUE(files_in(my()).empty());
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// The cases stop at different stages. Without a password the program reads /dev/null and gets
// nothing; the RSA file has to be opened first, because its message is about the kind of key
// inside.
INSTANTIATE_TEST_SUITE_P(
    files, certtool_refusal,
    ::testing::Values(refusal_case{"wrong_password", &client_cert_files::p12_aes, "not the password", "wrong password"},
                      refusal_case{"no_password_without_terminal", &client_cert_files::p12_gost89, "-",
                                   "no password given"},
                      refusal_case{"truncated", &client_cert_files::p12_truncated, "-", "no certificate in it"},
                      refusal_case{"certificate_without_key", &client_cert_files::cert_only, "-", "no private key"},
                      refusal_case{"rsa_key", &client_cert_files::p12_rsa, "Correct horse 1", "no GOST key"}),
    [](const auto& test) { return std::string(test.param.name); });

// Paths that are no certificate file: refused at once with one line, reading at most a bound.
struct odd_path_case
{
    const char* name;
    std::vector<std::string> args; // "%d" is the test's folder; the file comes last
    const char* says;
};

class certtool_odd_path : public certs_cli, public ::testing::WithParamInterface<odd_path_case>
{
};

TEST_P(certtool_odd_path, one_line_status_one_nothing_written)
{
    // Every case gets the same set of odd files, whichever of them it uses.
    fs::create_directories(store / "folder");
    // Nobody writes to this pipe, so a program that simply opened and read it would hang instead
    // of failing.
    ASSERT_EQ(0, ::mkfifo((store / "fifo").c_str(), 0600));
    // One byte at the start and one at offset 64 MiB make a file of 67,108,865 bytes. The gap is
    // never written, so file systems with sparse files store next to nothing for it.
    std::ofstream(store / "big.p12", std::ios::binary).put('x').seekp(64 * 1024 * 1024) << 'x';
    std::ofstream(store / "pw") << "pw\n";
    // A copy, because the parameter is constant and the placeholder is replaced below: "%d/fifo"
    // becomes the test's folder followed by "/fifo".
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args)
        if (arg.rfind("%d", 0) == 0)
            arg = store.string() + arg.substr(2);
    const run_result r = run(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(GetParam().says)) << r.err;
    EXPECT_EQ("", r.out);
    // Stricter than an empty MY: a refused file must not even cause the store's folder to be
    // created.
    EXPECT_FALSE(fs::exists(store / "certstore"));
}

// The case with /dev/zero as password file names the oversized file as well. The password is read
// first, so the message must be about the password and not about the size.
INSTANTIATE_TEST_SUITE_P(
    paths, certtool_odd_path,
    ::testing::Values(
        odd_path_case{"import_folder", {"import", "%d/folder"}, "folder: not a regular file; nothing written"},
        odd_path_case{"import_dev_zero", {"import", "/dev/zero"}, "/dev/zero: not a regular file"},
        odd_path_case{"import_fifo", {"import", "%d/fifo"}, "fifo: not a regular file"},
        odd_path_case{"import_oversized", {"import", "%d/big.p12"}, "too large for a certificate file"},
        odd_path_case{"password_file_dev_zero",
                      {"import", "--password-file", "/dev/zero", "%d/big.p12"},
                      "holds no password line"},
        odd_path_case{"add_root_folder", {"add-root", "--yes", "%d/folder"}, "not a regular file"}),
    [](const auto& test) { return std::string(test.param.name); });

// Without --yes the candidates are still shown with subject and SHA-256, but the status is 1 and
// ROOT stays empty; with it both certificates go in.
TEST_F(certs_cli, pkcs7_roots_need_yes_without_a_terminal)
{
    run_result r = run({"add-root", files->roots_p7b});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("--yes")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("CN=Veltrak Foreign GOST CA")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("SHA-256 ")) << r.err;
    EXPECT_TRUE(files_in(root()).empty());

    r = run({"add-root", "--yes", files->roots_p7b});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("2 root certificate(s) added, 0 already trusted\n", r.out);
    EXPECT_EQ(2u, files_in(root()).size());
    // This CA came in with the bundle above, so one candidate with none added is reported as one
    // already trusted.
    r = run({"add-root", "--yes", generated_test_certs().ca_gost});
    EXPECT_EQ("0 root certificate(s) added, 1 already trusted\n", r.out);
}

// The files are copied straight into the store folders, past the import, since the program would
// refuse to put the protected one there.
TEST_F(certs_cli, list_marks_expired_and_skipped_files_and_remove_takes_them_out)
{
    fs::create_directories(root());
    fs::copy_file(generated_test_certs().file("server-expired.crt"), root() / "expired.crt");
    fs::create_directories(my());
    fs::copy_file(files->p12_aes, my() / "protected.p12");
    run_result r = run({"list"});
    ASSERT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("localhost  [EXPIRED]")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("protected.p12: protected by a password")) << r.out;

    // The label with its two spaces is 13 characters long and the thumbprint is the 40 after it.
    // The first match is the right one because the protected file is skipped and prints no
    // thumbprint.
    const std::string expired_thumbprint = r.out.substr(r.out.find("thumbprint:  ") + 13, 40);
    // Well formed with 40 digits but matching nothing, so the refusal comes from the search and
    // not from the format.
    r = run({"remove", "00112233445566778899aabbccddeeff00112233"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no certificate with thumbprint")) << r.err;
    EXPECT_EQ("", r.out) << "nothing is said to be removed before the removal";
    r = run({"remove", expired_thumbprint});
    EXPECT_EQ(0, r.status) << r.err;
    // The file is not named after its thumbprint, so it must have been found by the certificate it
    // holds.
    EXPECT_FALSE(fs::exists(root() / "expired.crt"));
}

TEST_F(certs_cli, list_names_the_chmod_for_a_folder_others_can_write)
{
    fs::create_directories(root());
    // Opens the folder to everyone, which makes the listing refuse it and print the exact command
    // that repairs it.
    fs::permissions(root(), fs::perms::all);
    const run_result r = run({"list"});
    EXPECT_NE(std::string::npos, r.out.find("ROOT (" + root().string() + "): refused: " + root().string() +
                                            " can be written by others; fix it with: chmod go-w " + root().string()))
        << r.out;
}

// A person at a terminal: the password is read without echo, the CA is trusted on a yes.
TEST_F(certs_cli, on_a_terminal_asks_for_the_password_and_for_trust)
{
    // Only the answer about trust comes from this stream; the password comes from read_hidden
    // below.
    std::istringstream answers("y\n");
    std::ostringstream out;
    std::ostringstream err;
    ::certtool::console c{answers, out, err, true, nullptr};
    c.terminal = true;
    int hidden_reads = 0;
    // Stands in for the reader without echo and counts its calls. One call shows that the
    // protected file leads to a single question.
    c.read_hidden = [&](std::string& line) {
        ++hidden_reads;
        line = files->password;
        return true;
    };
    fs::create_directories(store);
    // Called directly and not through run(), because a child process with redirected streams has
    // no terminal to be asked on.
    const int status = ::certtool::import_command(c, {files->p12_gost89, "", false});
    EXPECT_EQ(0, status) << err.str();
    EXPECT_EQ(1, hidden_reads);
    EXPECT_NE(std::string::npos, err.str().find("Password for ")) << err.str();
    EXPECT_NE(std::string::npos, err.str().find("CN=Veltrak Test GOST CA")) << err.str();
    EXPECT_EQ(std::string::npos, err.str().find(files->password));
    EXPECT_EQ(1u, files_in(my()).size());
    // The "y" was taken as consent, so the CA that came with the key is now in ROOT.
    EXPECT_EQ(1u, files_in(root()).size());

    // A "no" to a new root writes nothing.
    std::istringstream no("n\n");
    ::certtool::console asked{no, out, err, true, nullptr};
    asked.terminal = true;
    // A refused root gives status 1, unlike the same answer during an import, and the count in
    // ROOT stays at one.
    EXPECT_EQ(1, ::certtool::add_root_command(asked, generated_test_certs().ca_foreign, false));
    EXPECT_EQ(1u, files_in(root()).size());
}

} // namespace

namespace {

// A certificate on a token is listed with the URI to paste into the profile.
TEST_F(certs_cli, list_shows_certificates_on_tokens_with_their_uri)
{
    // The test needs the SoftHSM module; where it is not installed the test is skipped, not
    // failed.
    if (veltrak::test::softhsm_token::module_path().empty())
        GTEST_SKIP() << veltrak::test::softhsm_token::missing_text();
    fs::create_directories(store);
    veltrak::test::softhsm_token token(store.string());
    token.create_token("List Token", "1234");
    // The key's id is the single byte 0x2A. It must come back percent-encoded in the URI as %2A,
    // just as the space in the token's name becomes %20.
    token.provision("List Token", "1234", "Listed Key", "\x2a", "Veltrak Listed Client");
    // The child process inherits this, so the module it loads finds the token made here.
    setenv("SOFTHSM2_CONF", token.conf().c_str(), 1);

    const run_result r = run({"list", "--pkcs11-module", veltrak::test::softhsm_token::module_path()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Veltrak Listed Client  [on token \"List Token\"]")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("issuer:      CN=Veltrak Test GOST CA")) << r.out;
    // Only the start of the year is compared, as the exact date depends on when the certificate
    // was made.
    EXPECT_NE(std::string::npos, r.out.find("valid to:    20")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("uri:         pkcs11:token=List%20Token;id=%2A")) << r.out;

    // A module named on the command line must be loadable, so this ends with status 1; an
    // unreachable default module would only be noted in the listing.
    const run_result missing = run({"list", "--pkcs11-module", (store / "no-such-module.so").string()});
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("no-such-module.so cannot be loaded")) << missing.err;
}

} // namespace
