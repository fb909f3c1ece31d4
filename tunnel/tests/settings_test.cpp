// Command line and profile file: what a run is configured with, and what a broken profile reports.
#include "profile_keys.h"
#include "settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

std::string write_profile(const std::string& text)
{
    static int counter = 0;
    std::string path = testing::TempDir() + "veltrak_settings_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++) + ".conf";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Runs settings::load on argv and returns the exception text, or "" on success.
std::string load(settings& s, std::vector<std::string> args)
{
    args.insert(args.begin(), "veltrak");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    try {
        s.load(static_cast<int>(argv.size()), argv.data());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

const char* const full_profile = "[General]\n"
                                 "remote-host = gost.example\n"
                                 "remote-port = 443\n"
                                 "local-host = 127.0.0.1\n"
                                 "local-port = 8080\n";

} // namespace

TEST(Settings, DefaultsFromMinimalProfile)
{
    settings s;
    ASSERT_EQ(load(s, {"--config", write_profile(full_profile)}), "");
    EXPECT_EQ(s.section, "General");
    EXPECT_EQ(s.log, "logs/General.log");
    EXPECT_EQ(s.level, boost::log::trivial::info);
    EXPECT_EQ(s.remote.host, "gost.example");
    EXPECT_EQ(s.remote.port, 443);
    EXPECT_EQ(s.local.host, "127.0.0.1");
    EXPECT_EQ(s.local.port, 8080);
    EXPECT_EQ(s.cn, "gost.example");
    EXPECT_EQ(s.cert, "certs/localhost.crt");
    EXPECT_EQ(s.key, "certs/localhost.key");
    EXPECT_EQ(s.dh, "certs/dh.pem");
}

TEST(Settings, ValuesAreTakenByteForByte)
{
    settings s;
    const std::string path = write_profile("; comment\n# another\n"
                                           "[Банк клиент]\n"
                                           "  log-file =  C:\\\\logs\\\\\"bank\".log  \n"
                                           "remote-host=h\nremote-port=1\nlocal-host=l\nlocal-port=2\n"
                                           "cn =\n"
                                           "cert-filename =\n"
                                           "key-filename = a=b;c,d\n");
    ASSERT_EQ(load(s, {"--config=" + path, "-s", "Банк клиент"}), "");
    EXPECT_EQ(s.log, "C:\\\\logs\\\\\"bank\".log");
    EXPECT_EQ(s.cn, "");
    EXPECT_EQ(s.cert, "");
    EXPECT_EQ(s.key, "a=b;c,d");
    EXPECT_EQ(s.dh, "certs/dh.pem");
}

TEST(Settings, EmptyLogFileMeansDefault)
{
    settings s;
    ASSERT_EQ(load(s, {"--config", write_profile(std::string(full_profile) + "log-file =\n"), "--log", "x.txt"}), "");
    EXPECT_EQ(s.log, "logs/General.log");
}

struct level_case
{
    const char* line;
    boost::log::trivial::severity_level expected;
};

class LogLevel : public testing::TestWithParam<level_case>
{
};

TEST_P(LogLevel, MapsProfileNumberToLeastSeverity)
{
    settings s;
    ASSERT_EQ(load(s, {"--config", write_profile(std::string(full_profile) + GetParam().line)}), "");
    EXPECT_EQ(s.level, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LogLevel,
                         testing::Values(level_case{"log-level = 0\n", boost::log::trivial::error},
                                         level_case{"log-level = 1\n", boost::log::trivial::warning},
                                         level_case{"log-level = 2\n", boost::log::trivial::info},
                                         level_case{"log-level = 3\n", boost::log::trivial::debug},
                                         level_case{"log-level = 4\n", boost::log::trivial::trace},
                                         level_case{"log-level = 7\n", boost::log::trivial::error},
                                         level_case{"log-level = x\n", boost::log::trivial::info},
                                         level_case{"", boost::log::trivial::info}),
                         [](const testing::TestParamInfo<level_case>& test) {
                             return "case" + std::to_string(test.index);
                         });

TEST(Settings, DebugAndTraceSwitchesOverrideTheProfile)
{
    const std::string path = write_profile(std::string(full_profile) + "log-level = 0\nlog-file = a.log\n");
    settings d;
    ASSERT_EQ(load(d, {"--config", path, "-d", "-t"}), "");
    EXPECT_EQ(d.level, boost::log::trivial::debug);
    EXPECT_EQ(d.log, "");
    settings t;
    ASSERT_EQ(load(t, {"--config", path, "-t"}), "");
    EXPECT_EQ(t.level, boost::log::trivial::trace);
    EXPECT_EQ(t.log, "");
}

struct error_case
{
    const char* name;
    std::string profile;
    std::vector<std::string> extra_args;
    std::string expected; // "%f" stands for the profile path
};

class ProfileErrors : public testing::TestWithParam<error_case>
{
};

TEST_P(ProfileErrors, ReportTheLibraryMessage)
{
    const auto& c = GetParam();
    const std::string path = write_profile(c.profile);
    std::vector<std::string> args{"--config", path};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    std::string expected = c.expected;
    if (auto at = expected.find("%f"); at != std::string::npos)
        expected.replace(at, 2, path);
    settings s;
    EXPECT_EQ(load(s, args), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileErrors,
    testing::Values(
        error_case{"MissingRemoteHost", "[General]\nlocal-port=1\n", {}, "No such node (General.remote-host)"},
        error_case{
            "MissingLocalHost", "[General]\nremote-host=a\nremote-port=1\n", {}, "No such node (General.local-host)"},
        error_case{"SectionNamesAreCaseSensitive",
                   full_profile,
                   {"-s", "general"},
                   "No such node (general.remote-host): section [general] not found in %f"},
        error_case{"SectionWithDotCannotBeSelected",
                   "[a.b]\nremote-host=h\nremote-port=1\nlocal-host=l\nlocal-port=2\n",
                   {"-s", "a.b"},
                   "No such node (a.b.remote-host)"},
        error_case{"EmptySection", full_profile, {"-s"}, "No such node (.remote-host): section [] not found in %f"},
        error_case{"PortTooLarge",
                   "[General]\nremote-host=h\nremote-port=65536\n",
                   {},
                   "conversion of data to type \"t\" failed"},
        error_case{"PortWithLetters",
                   "[General]\nremote-host=h\nremote-port=443x\n",
                   {},
                   "conversion of data to type \"t\" failed"},
        error_case{
            "DuplicateKey", "[A]\nx=1\n[General]\nremote-host=a\nremote-host=b\n", {}, "%f(5): duplicate key name"},
        error_case{"DuplicateSection", "[General]\na=1\n[General]\n", {}, "%f(3): duplicate section name"},
        error_case{"SyntaxErrorInOtherSection",
                   std::string(full_profile) + "[Other]\nbroken line\n",
                   {},
                   "%f(7): '=' character not found in line"},
        error_case{"UnmatchedBracket", "[General\n", {}, "%f(1): unmatched '['"},
        error_case{"KeyExpected", "[General]\n= value\n", {}, "%f(2): key expected"},
        error_case{"NegativeLocalPort",
                   "[General]\nremote-host=h\nremote-port=1\nlocal-host=l\nlocal-port=-1\n",
                   {},
                   "General.local-port = -1 is no port number (0 to 65535)"},
        error_case{"NegativeRemotePort",
                   "[General]\nremote-host=h\nremote-port=-443\n",
                   {},
                   "General.remote-port = -443 is no port number (0 to 65535)"},
        error_case{"NulInRemoteHost",
                   "[General]\nremote-host=127.0.0.1\0evil\nremote-port=1\nlocal-host=l\nlocal-port=2\n"s,
                   {},
                   "General.remote-host holds a NUL character"},
        error_case{"NulInLogFile",
                   std::string(full_profile) + "log-file=a\0b\n"s,
                   {},
                   "General.log-file holds a NUL character"},
        error_case{"LogLevelBeyondInt",
                   std::string(full_profile) + "log-level = 2147483648\n",
                   {},
                   "General.log-level = 2147483648 is out of range (0 to 65535)"},
        error_case{"LogLevelBeyond16Bits",
                   std::string(full_profile) + "log-level = 70000\n",
                   {},
                   "General.log-level = 70000 is out of range (0 to 65535)"},
        error_case{"NegativeLogLevel",
                   std::string(full_profile) + "log-level = -1\n",
                   {},
                   "General.log-level = -1 is out of range (0 to 65535)"},
        error_case{
            "ByteOrderMark", "\xEF\xBB\xBF[General]\nremote-host=h\n", {}, "%f(1): '=' character not found in line"}),
    [](const testing::TestParamInfo<error_case>& test) { return test.param.name; });

TEST(Settings, SameKeyInDifferentSectionsIsAllowed)
{
    settings s;
    ASSERT_EQ(load(s, {"--config", write_profile(std::string(full_profile) + "[Other]\nremote-host=x\n")}), "");
    EXPECT_EQ(s.remote.host, "gost.example");
}

TEST(Settings, MissingAndUnnamedFiles)
{
    settings a;
    EXPECT_EQ(load(a, {"--config", "/nonexistent/veltrak.conf"}), "/nonexistent/veltrak.conf: cannot open file");
    settings b;
    EXPECT_EQ(load(b, {"--config"}), "<unspecified file>: cannot open file");
}

TEST(Settings, EndlessProfileIsRefusedAfterABoundedRead)
{
    settings s;
    EXPECT_EQ(load(s, {"--config", "/dev/zero"}), "/dev/zero: file too large (over 1 MiB): no connection profile");
}

TEST(Settings, CommandLineErrors)
{
    settings a;
    EXPECT_EQ(load(a, {"-s", "a", "-s", "b"}), "option '--section' cannot be specified more than once");
    settings b;
    EXPECT_EQ(load(b, {"--bogus"}), "unrecognised option '--bogus'");
    settings c;
    EXPECT_EQ(load(c, {"-h", "--log"}), "the required argument for option '--log' is missing");
}

struct timeout_case
{
    const char* name;
    const char* value; // the profile's connect-timeout value; nullptr: no such line
    long seconds;      // 0: refused at start
};

void PrintTo(const timeout_case& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectTimeout : public testing::TestWithParam<timeout_case>
{
};

TEST_P(ConnectTimeout, IsANumberOfSecondsWithinTheTableRange)
{
    const auto& c = GetParam();
    settings s;
    const std::string line = c.value ? "connect-timeout = " + std::string(c.value) + "\n" : "";
    const std::string error = load(s, {"--config", write_profile(std::string(full_profile) + line)});
    if (c.seconds == 0) {
        EXPECT_EQ(error, "General.connect-timeout = " + std::string(c.value) + " is no number from 1 to 120");
        return;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(s.connect_timeout, std::chrono::seconds(c.seconds));
    EXPECT_EQ(s.reported.at("connect-timeout"), std::to_string(c.seconds));
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectTimeout,
                         testing::Values(timeout_case{"absent", nullptr, 10}, timeout_case{"one", "1", 1},
                                         timeout_case{"largest", "120", 120}, timeout_case{"zero", "0", 0},
                                         timeout_case{"too_large", "121", 0}, timeout_case{"negative", "-5", 0},
                                         timeout_case{"plus", "+5", 0}, timeout_case{"unit", "5s", 0},
                                         timeout_case{"huge", "99999999999999999999", 0}, timeout_case{"empty", "", 0}),
                         [](const testing::TestParamInfo<timeout_case>& test) { return std::string(test.param.name); });

struct local_mode_case
{
    const char* name;
    const char* value; // nullptr: no such line
    local_side side;
    bool refused;
};

class LocalMode : public testing::TestWithParam<local_mode_case>
{
};

TEST_P(LocalMode, IsOneOfItsWords)
{
    const auto& c = GetParam();
    settings s;
    const std::string line = c.value ? "local-mode = " + std::string(c.value) + "\n" : "";
    const std::string error = load(s, {"--config", write_profile(std::string(full_profile) + line)});
    if (c.refused) {
        EXPECT_EQ(error, "General.local-mode = " + std::string(c.value) + " is none of auto, plain, tls");
        return;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(s.local_mode, c.side);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalMode,
                         testing::Values(local_mode_case{"absent", nullptr, local_side::probe, false},
                                         local_mode_case{"auto", "auto", local_side::probe, false},
                                         local_mode_case{"plain", "plain", local_side::plain, false},
                                         local_mode_case{"tls", "tls", local_side::tls, false},
                                         local_mode_case{"capitals", "TLS", local_side::probe, true},
                                         local_mode_case{"other_word", "starttls", local_side::probe, true}),
                         [](const testing::TestParamInfo<local_mode_case>& test) { return std::string(test.param.name); });

// Every key of the table is read by fill_points, so that the report shows each.
TEST(Settings, EveryTableKeyIsReadAndReported)
{
    settings s;
    ASSERT_EQ(load(s, {"--config", write_profile(full_profile)}), "");
    for (const auto& row : veltrak::profile::keys)
        EXPECT_EQ(s.reported.count(std::string(row.name)), 1u) << row.name;
}

TEST(Settings, RemotePortZeroIsOutOfRange)
{
    settings s;
    EXPECT_EQ(load(s, {"--config", write_profile("[General]\nremote-host = h\nremote-port = 0\nlocal-host = l\n"
                                                 "local-port = 0\n")}),
              "General.remote-port = 0 is out of range (1 to 65535)");
}
