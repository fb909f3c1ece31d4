// The veltrak binary as a user runs it: exact standard output, standard error and exit status.
#include "profile_keys.h"
#include "tunnel_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = boost::filesystem;
using veltrak::test::process_result;

namespace {

class Cli : public testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / fs::unique_path("veltrak-cli-%%%%-%%%%");
        fs::create_directories(dir);
        // The captured output lies apart, so that the program's own folder holds only what it made.
        output = fs::temp_directory_path() / fs::unique_path("veltrak-cli-output-%%%%-%%%%");
        fs::create_directories(output);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        fs::remove_all(output);
    }

    veltrak::test::tunnel_launch launch(const std::string& program, const std::vector<std::string>& args) const
    {
        veltrak::test::tunnel_launch l;
        l.binary = program;
        l.args = args;
        l.workdir = dir.string();
        l.output_dir = output.string();
        return l;
    }
    process_result run(const std::vector<std::string>& args) const { return run_program(VELTRAK_BINARY, args); }
    process_result run_program(const std::string& program, const std::vector<std::string>& args) const
    {
        return veltrak::test::run_to_end(launch(program, args));
    }
    // A tunnel that runs until stopped: SIGTERM once it listens and takes the signal itself.
    process_result run_until_stopped() const
    {
        veltrak::test::tunnel_process tunnel(launch(VELTRAK_BINARY, {}));
        EXPECT_TRUE(tunnel.wait_ready_to_stop(std::chrono::seconds(20)))
            << "the tunnel never got ready to stop (" << tunnel.describe_end() << "): " << tunnel.standard_error();
        tunnel.signal(SIGTERM);
        process_result r;
        r.status = tunnel.wait(std::chrono::seconds(20));
        r.out = tunnel.standard_output();
        r.err = tunnel.standard_error();
        return r;
    }

    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    fs::path dir;
    fs::path output;
};

const char* const command_help = "Command options:\n"
                                 "  -h [ --help ]                   produce help message\n"
                                 "  -v [ --version ]                print program info\n"
                                 "  --config arg (=veltrak.conf)    path to config file\n"
                                 "  -s [ --section ] arg (=General) section in config file\n"
                                 "  --log arg (=log.txt)            path to log file (not used: the log file is \n"
                                 "                                  the profile's log-file)\n"
                                 "  -t [ --trace ]                  debug level: trace, on the console instead of\n"
                                 "                                  the log file\n"
                                 "  -d [ --debug ]                  debug level, on the console instead of the \n"
                                 "                                  log file\n"
                                 "  --status                        state events as JSON lines on stdout\n"
                                 "  --pin-fd arg (=-1)              descriptor to read a token's PIN from (the \n"
                                 "                                  control panel's pipe)\n"
                                 "  --config -h                     display help on the settings file\n"
                                 "\n";

const char* const settings_intro =
    "The program veltrak supports the syntax INI-file settings. Each individual connection must begin "
    "with the [Name], should go after setting type \"parameter = value\". The name of the connection, "
    "which will run the program, the key is \"-s NameOfConnection.\" If you do not specify this key, the "
    "program will use the default value (section [General]).\n"
    "\n"
    "Config file options:\n";

const char* const settings_note = "\n"
                                  "In a profile section each key is written without the dashes, as key = value; the "
                                  "keys are not command-line options.\n";

std::string with_single_blanks(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The key listing of `--config -h`, one entry per key of the table in its order: "--key arg", the
// default, the description (the help's own line breaks aside).
void expect_settings_help(const std::string& out)
{
    ASSERT_EQ(out.rfind(settings_intro, 0), 0u) << out;
    ASSERT_GE(out.size(), std::string(settings_intro).size() + std::string(settings_note).size()) << out;
    ASSERT_EQ(out.substr(out.size() - std::string(settings_note).size()), settings_note) << out;
    const std::string listing =
        out.substr(std::string(settings_intro).size(),
                   out.size() - std::string(settings_intro).size() - std::string(settings_note).size());
    std::vector<std::string> entries;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  --", 0) == 0)
            entries.push_back(line);
        else if (!entries.empty())
            entries.back() += "\n" + line;
    }
    ASSERT_EQ(entries.size(), veltrak::profile::key_count) << listing;
    EXPECT_EQ(entries[0].rfind("  --log-file arg (=logs/General.log)", 0), 0u) << entries[0];
    EXPECT_EQ(entries[1].rfind("  --log-level arg (=2)", 0), 0u) << entries[1];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& row = veltrak::profile::keys[i];
        // The shown defaults are fixed texts: the log file of the default section stands for all.
        std::string value(row.default_value);
        if (const auto at = value.find("<section>"); at != std::string::npos)
            value.replace(at, 9, "General");
        const std::string shown_default = value.empty() ? "" : " (=" + value + ")";
        EXPECT_EQ(with_single_blanks(entries[i]), "--" + std::string(row.name) + " arg" + shown_default + " " +
                                                      with_single_blanks(std::string(row.help)));
    }
}

const char* const version_text = "Veltrak 1.0\n"
                                 "Local GOST TLS tunnel for ordinary desktop applications.\n"
                                 "Written by the Veltrak developers; see license.txt for the terms of use.\n";

const char* const profile = "[General]\n"
                            "remote-host = gost.example\n"
                            "remote-port = 443\n"
                            "local-host = 127.0.0.1\n"
                            "local-port = 8080\n";

struct text_case
{
    std::vector<std::string> args;
    const char* expected_out;
};

} // namespace

TEST_F(Cli, HelpAndVersionTextsNeedNoProfile)
{
    const std::vector<text_case> cases{
        {{"-h"}, command_help},       {{"--help"}, command_help},
        {{"-h", "-v"}, command_help}, {{"--help", "--config", "other.conf"}, command_help},
        {{"-v"}, version_text},       {{"--version"}, version_text},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.expected_out) << c.args[0];
        EXPECT_EQ(r.err, "");
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"--config", "-h"}, {"-h", "--config"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        expect_settings_help(r.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "help and version must not touch any file";
}

TEST_F(Cli, StartupFailuresPrintErrorAndExitOne)
{
    write("veltrak.conf", profile);
    write("bad-port.conf", "[General]\nremote-host=h\nremote-port=65536\n");
    write("no-host.conf", "[General]\nlocal-port=1\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--config", "missing.conf"}, "Error: missing.conf: cannot open file\n"},
        {{"--config"}, "Error: <unspecified file>: cannot open file\n"},
        {{"--config", "no-host.conf"}, "Error: No such node (General.remote-host)\n"},
        {{"--config", "bad-port.conf"}, "Error: conversion of data to type \"t\" failed\n"},
        {{"-s", "a", "-s", "b"}, "Error: option '--section' cannot be specified more than once\n"},
        {{"-s", "general"}, "Error: No such node (general.remote-host): section [general] not found in veltrak.conf\n"},
        // Every unambiguous beginning of a long option works; the help's "--config -h" line is no option.
        {{"--conf", "missing.conf"}, "Error: missing.conf: cannot open file\n"},
        {{"--co", "missing.conf"}, "Error: missing.conf: cannot open file\n"},
        {{"--unknown"}, "Error: unrecognised option '--unknown'\n"},
        {{"-h", "--log"}, "Error: the required argument for option '--log' is missing\n"},
    };
    for (const auto& [args, expected_err] : cases) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, expected_err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, NoArgumentsAndNoProfile)
{
    const auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: veltrak.conf: cannot open file\n");
    EXPECT_EQ(r.out, "");
}

// 192.0.2.1 belongs to no interface of the machine: the run ends at the bind, after the report.
const char* const unbindable_profile = "[General]\n"
                                       "remote-host = gost.example\n"
                                       "remote-port = 443\n"
                                       "local-host = 192.0.2.1\n"
                                       "local-port = 8080\n";

TEST_F(Cli, SettingsReportGoesToStandardOutputAtAnyLevel)
{
    write("veltrak.conf", std::string(unbindable_profile) + "log-level = 0\ncn = bank.example\n");
    const auto r = run({});
    // The ten lines the report has always had, in their order; then one line for each further key.
    std::vector<std::string> expected{"config: veltrak.conf",       "section: General",
                                      "log: logs/General.log",      "level: error",
                                      "remote: gost.example:443",   "cname: bank.example",
                                      "local: 192.0.2.1:8080",      "cert: certs/localhost.crt",
                                      "key: certs/localhost.key",   "dh: certs/dh.pem"};
    const std::map<std::string, std::string> further{{"client-cert", ""},       {"pkcs11-module", ""},
                                                     {"local-tls-legacy", "false"}, {"proxy", "none"},
                                                     {"local-mode", "auto"},        {"connect-timeout", "10"}};
    const auto& report = veltrak::profile::report_lines;
    ASSERT_EQ(std::size(report), expected.size() - 2 + further.size());
    for (std::size_t i = expected.size() - 2; i < std::size(report); ++i) {
        const std::string prefix(report[i]);
        ASSERT_EQ(further.count(prefix), 1u) << "no value expected for the report's " << prefix;
        expected.push_back(prefix + ": " + further.at(prefix));
    }
    std::istringstream lines(r.out);
    std::string line;
    for (const auto& text : expected) {
        ASSERT_TRUE(std::getline(lines, line)) << "missing " << text;
        // Default console layout: [date time] [thread] [debug]   message
        EXPECT_NE(line.find("] [debug]   " + text), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - text.size()), text) << line;
    }
    // A log file that does not exist yet is no error: the run goes on to the bind.
    EXPECT_EQ(r.err, "Error: bind: Cannot assign requested address (192.0.2.1:8080)\n");
    EXPECT_EQ(r.status, 1);
}

// Where the log goes on a first start, when the file does not exist yet.
struct log_path_case
{
    const char* name;
    const char* log_file; // the profile's value
    const char* warning;  // standard error before the bind error
    const char* written;  // the file that receives the log
};

class CliLogPath : public Cli, public testing::WithParamInterface<log_path_case>
{
};

TEST_P(CliLogPath, NewFileIsCreatedWhereItsFolderExists)
{
    const auto& c = GetParam();
    fs::create_directories(dir / "existing");
    write("veltrak.conf", std::string(unbindable_profile) + "log-file = " + c.log_file + "\n");
    const auto r = run({});
    EXPECT_EQ(r.err, std::string(c.warning) + "Error: bind: Cannot assign requested address (192.0.2.1:8080)\n");
    EXPECT_TRUE(fs::exists(dir / c.written)) << c.written;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliLogPath,
                         testing::Values(log_path_case{"default", "logs/General.log", "", "logs/General.log"},
                                         log_path_case{"own_folder", "existing/bank.log", "", "existing/bank.log"},
                                         log_path_case{"working_folder", "bank.log", "", "bank.log"},
                                         log_path_case{"missing_folder", "missing/bank.log",
                                                       "Log file path error missing/bank.log", "logs/General.log"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The control panel reads only the status events: the fallback must reach it too.
TEST_F(Cli, LogPathErrorIsAlsoAnErrorEvent)
{
    write("veltrak.conf", std::string(unbindable_profile) + "log-file = missing/bank.log\n");
    const auto r = run({"--status"});
    EXPECT_EQ(r.err,
              "Log file path error missing/bank.logError: bind: Cannot assign requested address (192.0.2.1:8080)\n");
    EXPECT_NE(r.out.find("{\"event\":\"error\",\"conn\":0,\"text\":\"Log file path error missing/bank.log\","
                         "\"kind\":\"log_path\",\"path\":\"missing/bank.log\"}\n"),
              std::string::npos)
        << r.out;
}

// Under systemd standard error is the journal's stream, named by JOURNAL_STREAM: each text there is
// a line of its own with its priority. The shell sets the variable to the stream it hands on.
TEST_F(Cli, UnderTheJournalEachTextIsALineWithItsPriority)
{
    write("veltrak.conf", std::string(unbindable_profile) + "log-file = missing/bank.log\n");
    const std::string as_service = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\"";
    const auto journal = run_program("/bin/sh", {"-c", as_service, VELTRAK_BINARY});
    EXPECT_EQ(
        journal.err,
        "<3>Log file path error missing/bank.log\n<3>Error: bind: Cannot assign requested address (192.0.2.1:8080)\n");
    EXPECT_EQ(journal.status, 1);
    // Inherited by a program whose standard error goes elsewhere: the texts stay as they are.
    const auto elsewhere = run_program("/bin/sh", {"-c", "JOURNAL_STREAM=8:12345 exec \"$0\"", VELTRAK_BINARY});
    EXPECT_EQ(elsewhere.err,
              "Log file path error missing/bank.logError: bind: Cannot assign requested address (192.0.2.1:8080)\n");
}

TEST_F(Cli, DebugSwitchLogsToTheConsoleAndSkipsTheLogPathCheck)
{
    write("veltrak.conf", unbindable_profile);
    const auto r = run({"-d"});
    EXPECT_NE(r.out.find("[debug]   log: \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[debug]   level: debug"), std::string::npos);
    EXPECT_NE(r.out.find("[info]    starting veltrak..."), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Error: bind: Cannot assign requested address (192.0.2.1:8080)\n");
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

namespace {

std::string read_text(const fs::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct level_row
{
    const char* line; // the profile's log-level line
    bool info, trace; // which of the start-up records reach the file (errors always do)
};

} // namespace

// A running tunnel (stopped by SIGTERM) writes what its log level lets through, and its log is complete.
TEST_F(Cli, LogLevelDecidesWhatTheFileReceives)
{
    const std::vector<level_row> rows{{"log-level = 0\n", false, false}, {"log-level = 1\n", false, false},
                                      {"log-level = 2\n", true, false},  {"log-level = 3\n", true, false},
                                      {"log-level = 4\n", true, true},   {"log-level = 7\n", false, false},
                                      {"log-level = x\n", true, false},  {"", true, false}};
    for (const auto& row : rows) {
        fs::remove_all(dir / "logs");
        fs::create_directories(dir / "logs");
        std::ofstream(dir / "logs" / "General.log");
        // A certificate file that is not there: the local TLS context fails with an error record, the run goes on.
        write("veltrak.conf", std::string("[General]\nremote-host = gost.example\nremote-port = 443\n"
                                          "local-host = 127.0.0.1\nlocal-port = 0\ncert-filename = absent.crt\n") +
                                  row.line);
        const auto r = run_until_stopped();
        EXPECT_EQ(r.status, 0) << row.line;
        const std::string log = read_text(dir / "logs" / "General.log");
        EXPECT_NE(log.find("(error)\t: use_certificate_chain_file"), std::string::npos) << row.line << log;
        EXPECT_EQ(log.find("(info)\t: starting veltrak...") != std::string::npos, row.info) << row.line << log;
        EXPECT_EQ(log.find("(info)\t: accept connections on 127.0.0.1:0, remote host gost.example:443") !=
                      std::string::npos,
                  row.info)
            << row.line << log;
        EXPECT_EQ(log.find("(trace)\t: bool acceptor::accept_connections()") != std::string::npos, row.trace)
            << row.line << log;
        EXPECT_EQ(log.find("(debug)"), std::string::npos) << "the settings report never reaches the file";
    }
}

// A service-only user has no panel: the tunnel makes the default local TLS files itself, owner-only,
// and leaves existing ones alone.
TEST_F(Cli, MissingDefaultLocalTlsFilesAreMadeOnceAndKept)
{
    write("veltrak.conf", "[General]\nremote-host = gost.example\nremote-port = 443\n"
                          "local-host = 127.0.0.1\nlocal-port = 0\n");
    fs::create_directories(dir / "certs");
    write("certs/dh.pem", "kept as it is\n");
    auto r = run_until_stopped();
    EXPECT_EQ(r.status, 0);
    std::string log = read_text(dir / "logs" / "General.log");
    EXPECT_NE(log.find("(info)\t: local TLS: made certs/localhost.key\n"), std::string::npos) << log;
    EXPECT_NE(log.find("(info)\t: local TLS: made certs/localhost.crt\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("made certs/dh.pem"), std::string::npos) << log;
    // The made certificate and key load; only the kept stand-in for the DH parameters does not.
    EXPECT_EQ(log.find("use_certificate_chain_file"), std::string::npos) << log;
    EXPECT_EQ(log.find("use_private_key_file"), std::string::npos) << log;
    // OpenSSL's own words for the bad file differ between its versions; the step and the file do not.
    const auto dh_line = log.find("use_tmp_dh_file: ");
    ASSERT_NE(dh_line, std::string::npos) << log;
    EXPECT_NE(log.substr(dh_line, log.find('\n', dh_line) - dh_line).find(" (certs/dh.pem)"), std::string::npos)
        << log;
    EXPECT_EQ(read_text(dir / "certs" / "dh.pem"), "kept as it is\n");
    for (const char* name : {"certs/localhost.key", "certs/localhost.crt"})
        EXPECT_EQ(fs::status(dir / name).permissions(), fs::owner_read | fs::owner_write) << name;

    const std::string certificate = read_text(dir / "certs" / "localhost.crt");
    fs::remove(dir / "certs" / "dh.pem");
    r = run_until_stopped();
    EXPECT_EQ(r.status, 0);
    log = read_text(dir / "logs" / "General.log");
    EXPECT_NE(log.find("(info)\t: local TLS: made certs/dh.pem\n"), std::string::npos) << log;
    EXPECT_EQ(read_text(dir / "certs" / "localhost.crt"), certificate) << "an existing certificate is never replaced";
    EXPECT_EQ(log.rfind("(error)"), log.find("(error)")) << "the second run loads all three: " << log;
}
