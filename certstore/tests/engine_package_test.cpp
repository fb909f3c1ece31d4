// The advice for a missing GOST engine names what the release at hand can install.

#include "engine_package.h"

#include "per_test_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using veltrak::platform::gost_engine_install_advice;

namespace {

struct release_case
{
    const char* name;
    const char* os_release; // nullptr: no such file
    const char* advice;
};

const char* const debian_package = "install the Debian package libengine-gost-openssl";
const char* const from_repository =
    "install the package libengine-gost-openssl from the Veltrak apt repository (Debian 13 has none of its own)";

class EngineAdvice : public testing::TestWithParam<release_case>
{
};

TEST_P(EngineAdvice, NamesWhatTheReleaseCanInstall)
{
    const auto folder = veltrak::test::per_test_folder("veltrak-engine-advice");
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "os-release").string();
    if (GetParam().os_release)
        std::ofstream(path) << GetParam().os_release;
    EXPECT_EQ(gost_engine_install_advice(path), GetParam().advice);
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, EngineAdvice,
    testing::Values(
        release_case{"Debian12", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"
                                 "VERSION_CODENAME=bookworm\nID=debian\n",
                     debian_package},
        release_case{"Debian13", "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nVERSION_ID=\"13\"\n"
                                 "VERSION_CODENAME=trixie\nID=debian\n",
                     from_repository},
        release_case{"Debian13Quoted", "VERSION_CODENAME=\"trixie\"\n", from_repository},
        release_case{"DebianTesting", "PRETTY_NAME=\"Debian GNU/Linux forky/sid\"\nVERSION_CODENAME=forky\n",
                     debian_package},
        release_case{"CodenameOnlyAsAPrefixOfAnotherKey", "VERSION_CODENAME_X=trixie\n", debian_package},
        release_case{"NoOsRelease", nullptr, debian_package}),
    [](const ::testing::TestParamInfo<release_case>& test) { return test.param.name; });

} // namespace
