// The profile's proxy key as the tunnel reads it: direct without it, and a password refused where
// others can read the profile.
#include "proxy_address.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

std::string write_profile(const std::string& proxy_line, mode_t mode)
{
    static int counter = 0;
    const std::string path =
        testing::TempDir() + "veltrak_proxy_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".conf";
    std::ofstream(path, std::ios::binary) << "[General]\nremote-host = gost.example\nremote-port = 443\n"
                                             "local-host = 127.0.0.1\nlocal-port = 8080\n"
                                          << proxy_line;
    ::chmod(path.c_str(), mode);
    return path;
}

std::string load(settings& s, const std::string& path)
{
    std::string config = "--config";
    std::string file = path;
    std::string program = "veltrak";
    char* argv[] = {program.data(), config.data(), file.data()};
    try {
        s.load(3, argv);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ProxyProfile, AbsentKeyIsDirectWhateverTheEnvironmentSays)
{
    ::setenv("http_proxy", "http://10.9.9.9:3128", 1);
    ::setenv("https_proxy", "http://10.9.9.9:3128", 1);
    ::setenv("HTTPS_PROXY", "http://10.9.9.9:3128", 1);
    settings s;
    EXPECT_EQ(load(s, write_profile("", 0644)), "");
    EXPECT_FALSE(s.proxy.has_value());
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
}

TEST(ProxyProfile, KeyIsRead)
{
    settings s;
    EXPECT_EQ(load(s, write_profile("proxy = http://alice:Pa55@10.0.0.1:3128\n", 0600)), "");
    ASSERT_TRUE(s.proxy.has_value());
    EXPECT_EQ(s.proxy->endpoint(), "10.0.0.1:3128");
    EXPECT_EQ(s.proxy->password, "Pa55");
}

TEST(ProxyProfile, PasswordInAProfileOthersCanReadIsRefused)
{
    for (mode_t mode : {0644, 0640, 0604}) {
        settings s;
        const std::string path = write_profile("proxy = http://alice:Pa55@10.0.0.1:3128\n", mode);
        EXPECT_EQ(load(s, path), "proxy: " + path +
                                     " holds the proxy password and others can read it; fix it with: "
                                     "chmod 600 " +
                                     path)
            << std::oct << mode;
    }
}

TEST(ProxyProfile, NoPasswordNoSecret)
{
    settings s;
    EXPECT_EQ(load(s, write_profile("proxy = http://10.0.0.1:3128\n", 0644)), "");
    EXPECT_TRUE(s.proxy.has_value());
}

} // namespace
