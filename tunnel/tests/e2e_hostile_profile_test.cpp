// Profiles written by a careless user or a hostile hand: the tunnel refuses each at start with a
// reason and exit status 1, never a crash and never a wait without end.
#include "e2e_fixture.h"
#include "per_test_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Runs the tunnel against a table of bad client-cert and pkcs11-module values. The rows hold
// functions, not strings, because some values depend on files that exist only once the row's
// folder has been made. The test prepares that folder, writes the profile, launches the tunnel and
// waits for it to exit. It then checks the exit status, standard error and the status stream.
struct hostile_case
{
    const char* name;
    // The profile's client-cert and pkcs11-module values, given the row's own folder.
    std::function<std::string(const fs::path&)> client_cert;
    std::function<std::string(const fs::path&)> module;
    const char* says; // on standard error
};

// An empty result makes the test leave the pkcs11-module key out of the profile, not write it with
// an empty value.
std::string none(const fs::path&)
{
    return {};
}

// A copy of the system's p11-kit proxy module that others can write.
std::string module_others_can_write(const fs::path& folder)
{
    const fs::path copy = folder / "proxy.so";
    // copy_file throws if the target already exists, so a row can call this only once for its
    // folder. The mode is set afterwards with chmod, which ignores the umask.
    fs::copy_file("/usr/lib/" VELTRAK_LIBRARY_ARCHITECTURE "/p11-kit-proxy.so", copy);
    ::chmod(copy.c_str(), 0666);
    return copy.string();
}

const std::vector<hostile_case>& cases()
{
    // Built on the first call, so the rows are ready whenever gtest asks for them, whatever the
    // order of static initialization. A %00 here is three ordinary characters: the NUL appears
    // only when the tunnel decodes the URI.
    static const std::vector<hostile_case> table = {
        {"client_cert_of_60000_characters", [](const fs::path&) { return std::string(60000, 'x'); }, none,
         "names no certificate with a private key"},
        {"pkcs11_token_label_of_50000_characters",
         [](const fs::path&) { return "pkcs11:token=" + std::string(50000, 'T'); }, none, "is not plugged in"},
        {"nul_in_pin_source",
         [](const fs::path& folder) { return "pkcs11:token=T?pin-source=file:" + (folder / "pin.ok").string() + "%00.x"; },
         none, "holds a NUL byte (%00)"},
        {"nul_in_token_label", [](const fs::path&) { return std::string("pkcs11:token=veltrak-test%00evil"); }, none,
         "holds a NUL byte (%00)"},
        {"token_given_twice", [](const fs::path&) { return std::string("pkcs11:token=a;token=b"); }, none,
         "the attribute token is given twice"},
        {"relative_module", [](const fs::path&) { return std::string("pkcs11:token=T"); },
         [](const fs::path&) { return std::string("./mod.so"); }, "is no absolute path"},
        {"relative_module_path_in_the_uri",
         [](const fs::path&) { return std::string("pkcs11:token=T?module-path=mod.so"); }, none,
         "module-path must be an absolute path"},
        {"module_others_can_write", [](const fs::path&) { return std::string("pkcs11:token=T"); },
         module_others_can_write, "can be written by others; fix it with: chmod go-w"},
        {"module_path_in_the_uri_others_can_write",
         [](const fs::path& folder) { return "pkcs11:token=T?module-path=" + module_others_can_write(folder); }, none,
         "can be written by others; fix it with: chmod go-w"},
    };
    return table;
}

class HostileProfile : public ::testing::TestWithParam<hostile_case>
{
};

TEST_P(HostileProfile, IsRefusedAtStartWithItsReason)
{
    const hostile_case& row = GetParam();
    const fs::path folder = veltrak::test::per_test_folder("veltrak-hostile");
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the PIN is on disk before the
    // tunnel starts. In the nul_in_pin_source row, a path cut at the NUL would name exactly this
    // file.
    std::ofstream(folder / "pin.ok") << "1234\n";
    ::chmod((folder / "pin.ok").c_str(), 0600);

    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.extra_args = {"--status"};
    profile.keys = {{"client-cert", row.client_cert(folder)}};
    if (const std::string module = row.module(folder); !module.empty())
        profile.keys.push_back({"pkcs11-module", module});
    profile_directory dir(profile);
    veltrak::test::tunnel_process tunnel(dir.launch());
    EXPECT_EQ(1, tunnel.wait(std::chrono::seconds(30))) << tunnel.describe_end() << tunnel.standard_error();
    const std::string err = tunnel.standard_error();
    EXPECT_NE(std::string::npos, err.find(row.says)) << err;
    // Quoted values are cut short: no message grows with the profile.
    EXPECT_LT(err.size(), 4096u) << err.size();
    // Connection 0 stands for the tunnel itself, as no client has connected yet.
    EXPECT_NE(std::string::npos, tunnel.standard_output().find("{\"event\":\"error\",\"conn\":0"))
        << tunnel.standard_output();
    // The checks above are EXPECT, not ASSERT, so the folder is removed even after one of them
    // fails.
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Profiles, HostileProfile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<hostile_case>& test) { return std::string(test.param.name); });

} // namespace
