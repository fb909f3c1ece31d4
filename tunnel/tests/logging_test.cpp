// The log file as a user reads it: format, level filter, and what never reaches it.
// Each test runs in its own process under CTest, so the global logger starts fresh.
#include "journal_stream.h"
#include "logging.h"
#include "settings.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

std::string read_file(const fs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path fresh_dir()
{
    fs::path dir = fs::temp_directory_path() / fs::unique_path("veltrak-log-%%%%-%%%%");
    return dir;
}

} // namespace

TEST(Logging, FileLinesCarryTimeSeverityAndMessageAndCreateDirectories)
{
    const fs::path dir = fresh_dir();
    std::string path = (dir / "nested" / "General.log").string();
    init_log(boost::log::trivial::info, path);
    BOOST_LOG_TRIVIAL(debug) << "filtered out";
    RELAY_LOG(debug) << "filtered out before Boost.Log";
    BOOST_LOG_TRIVIAL(info) << "starting veltrak...";
    RELAY_LOG(info) << "relayed";
    BOOST_LOG_TRIVIAL(error) << "Error: " << 42;
    flush_log();
    EXPECT_FALSE(log_wanted(boost::log::trivial::debug));
    EXPECT_TRUE(log_wanted(boost::log::trivial::info));

    const std::string text = read_file(path);
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] \((info|error)\)\t: (.*))");
    std::istringstream lines(text);
    std::vector<std::string> messages;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        messages.push_back(m[2]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"starting veltrak...", "relayed", "Error: 42"}));
    fs::remove_all(dir);
}

TEST(Logging, ErrorLevelCreatesNoFileWithoutErrors)
{
    const fs::path dir = fresh_dir();
    std::string path = (dir / "quiet.log").string();
    init_log(boost::log::trivial::error, path);
    BOOST_LOG_TRIVIAL(warning) << "not written";
    flush_log();
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

TEST(Logging, OpeningAppendsToAnOldLog)
{
    // A second start of a running profile shares its log: nothing written before may go.
    const fs::path dir = fresh_dir();
    fs::create_directories(dir);
    std::string path = (dir / "old.log").string();
    std::ofstream(path) << "previous run\n";
    struct stat before
    {
    }, after{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    init_log(boost::log::trivial::info, path);
    BOOST_LOG_TRIVIAL(info) << "new run";
    flush_log();
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("previous run\n"), 0u) << text;
    EXPECT_NE(text.find("new run"), std::string::npos);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(path + ".1"));
    fs::remove_all(dir);
}

TEST(Logging, RotationBySizeKeepsThePreviousFileAndGoesOn)
{
    const fs::path dir = fresh_dir();
    std::string path = (dir / "big.log").string();
    init_log(boost::log::trivial::info, path);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 90; ++i) // ~5.6 MiB in all
        BOOST_LOG_TRIVIAL(info) << i << " " << chunk;
    BOOST_LOG_TRIVIAL(info) << "after rotation";
    flush_log();
    EXPECT_LT(fs::file_size(path), 5u * 1024 * 1024);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("after rotation"), std::string::npos);
    EXPECT_EQ(text.find(") : 0 x"), std::string::npos) << "first records should have moved";
    const std::string previous = read_file(path + ".1");
    EXPECT_NE(previous.find(")\t: 0 x"), std::string::npos);
    EXPECT_LT(fs::file_size(path + ".1"), 5u * 1024 * 1024 + chunk.size() + 100);
    fs::remove_all(dir);
}

TEST(Logging, UnwritablePathIsNamedWithItsReasonAtStart)
{
    const fs::path dir = fresh_dir();
    fs::create_directories(dir);
    std::ofstream((dir / "plain").string()) << "not a folder\n";
    std::string path = (dir / "plain" / "x.log").string();
    try {
        init_log(boost::log::trivial::info, path);
        ADD_FAILURE() << "a log below a plain file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write the log file " + path + ": " + (dir / "plain").string() + " is not a folder");
    }
    fs::remove_all(dir);
}

struct stderr_case
{
    const char* name;
    std::string text;
    int priority;
    std::string journal; // the form for the journal; elsewhere the text stays as it is
};

TEST(StderrForm, JournalLinesCarryThePriorityAndEndEachText)
{
    const std::vector<stderr_case> cases{
        {"no_line_end", "Error handshake to bank.example", 3, "<3>Error handshake to bank.example\n"},
        {"line_end_kept_single", "Error: bind\n", 3, "<3>Error: bind\n"},
        {"each_line_prefixed", "first\nsecond", 4, "<4>first\n<4>second\n"},
        {"empty_text_writes_nothing", "", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stderr_form(c.text, c.priority, true), c.journal) << c.name;
        EXPECT_EQ(stderr_form(c.text, c.priority, false), c.text) << c.name;
    }
}
