// Protocols in which the server speaks first (SMTP, POP3, IMAP, FTP): real curl clients through the
// tunnel to socat as the GOST TLS server in front of a real server of each protocol (OpenSMTPD,
// Dovecot, vsftpd, each run in a folder of the test's own). The client waits for the greeting and
// gets it; the profile's local-mode fixes the local side so that nothing is probed.
#include "loopback_port.h"
#include "per_test_folder.h"
#include "profile_tunnel.h"
#include "shell_command.h"
#include "test_certs.h"
#include "tunnel_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrak::test::profile_tunnel;
using veltrak::test::tunnel_launch;
using veltrak::test::tunnel_process;
using veltrak::test::tunnel_profile;

using veltrak::test::command_result;
using veltrak::test::run_shell;

namespace {

// Each test builds a chain from the back: the real protocol server on a loopback port, socat in
// front of it for GOST TLS, then the tunnel pointed at socat. Each stage is waited for until it
// listens before the next one starts, since the next needs its port. The parameterised test runs a
// curl command against the tunnel's port and checks exit status, output and time; the last test
// reads the SMTP greeting from a raw socket. The certificates returned here serve both ends:
// socat's GOST chain and the tunnel's own files.
const veltrak::test::test_certs& certs()
{
    return veltrak::test::generated_test_certs();
}

std::string with_port(std::string command, unsigned short port)
{
    for (std::size_t at; (at = command.find("PORT")) != std::string::npos;)
        command.replace(at, 4, std::to_string(port));
    return command;
}

// One real server of a protocol, on a free loopback port, with its files in `folder`.
struct protocol_server
{
    unsigned short port = 0;
    std::unique_ptr<tunnel_process> process;
    std::string short_folder; // for unix sockets, whose paths must stay short; removed with the server

    // The starters return this struct by value. Declaring a destructor suppresses the implicit
    // moves and the unique_ptr rules out copies, so the move constructor has to be asked for.
    protocol_server() = default;
    protocol_server(protocol_server&&) = default;
    ~protocol_server()
    {
        // The process handle goes first, so that the folder with the server's sockets is removed
        // after it. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        process.reset();
        std::error_code ignored;
        if (!short_folder.empty())
            fs::remove_all(short_folder, ignored);
    }
};

using server_starter = protocol_server (*)(const fs::path& folder);

void write_file(const fs::path& path, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller changes its mode or starts a server that reads it.
    std::ofstream(path) << text;
}

// Shared last step of the starters: it returns only once the port accepts listeners' checks,
// within 20 s. On failure it throws with how the process ended and what it wrote to standard
// error, so a bad configuration shows up in the test's message.
protocol_server started(tunnel_launch launch, unsigned short port)
{
    protocol_server server;
    server.port = port;
    server.process = std::make_unique<tunnel_process>(launch);
    if (!server.process->wait_listening(port, 20s))
        throw std::runtime_error(launch.binary + " does not listen: " + server.process->describe_end() +
                                 server.process->standard_error());
    return server;
}

protocol_server opensmtpd(const fs::path& folder)
{
    const unsigned short port = veltrak::test::free_loopback_port();
    // The listener is bound to loopback on the port chosen above; the same number is later waited
    // for, so the two must agree.
    write_file(folder / "smtpd.conf", "listen on 127.0.0.1 port " + std::to_string(port) +
                                          "\naction \"relay\" relay\nmatch from any for any action \"relay\"\n");
    ::chmod((folder / "smtpd.conf").c_str(), 0600);
    tunnel_launch launch;
    launch.binary = "/usr/sbin/smtpd";
    // `-d` keeps smtpd in the foreground, so the process held by the test is the server itself and
    // not a parent that has already exited.
    launch.args = {"-d", "-f", (folder / "smtpd.conf").string()};
    launch.workdir = folder.string();
    return started(launch, port);
}

// Dovecot serves IMAP and POP3; `imap` picks which port the row speaks to.
protocol_server dovecot(const fs::path& folder, bool imap)
{
    const unsigned short imap_port = veltrak::test::free_loopback_port();
    unsigned short pop3_port = veltrak::test::free_loopback_port();
    // Neither port is bound yet when the second is picked, so the same number could come up twice;
    // Dovecot needs two different ones.
    while (pop3_port == imap_port)
        pop3_port = veltrak::test::free_loopback_port();
    const std::string dir = folder.string();
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal. The folder sits directly under /tmp because a unix socket path on
    // Linux has room for only 108 bytes, which a nested test folder could exceed. mkdtemp creates
    // it for its owner alone; the wider mode lets Dovecot's processes under other users reach the
    // sockets.
    char pattern[] = "/tmp/vdc-XXXXXX";
    const std::string run_dir = ::mkdtemp(pattern);
    ::chmod(run_dir.c_str(), 0755);
    fs::create_directories(folder / "home");
    // The mail user is nobody: Dovecot serves no mail as root.
    ::chown((folder / "home").c_str(), 65534, 65534);
    ::chmod(dir.c_str(), 0755);
    // The fields are user, password, uid, gid, an empty comment field (hence the double colon) and
    // home. One file answers both the passdb and the userdb lookup, and its uid must match the
    // owner given to the home folder above.
    write_file(folder / "passwd", "tester:{PLAIN}secret:65534:65534::" + dir + "/home\n");
    // TLS ends at socat, so Dovecot sees plain connections and must allow plaintext logins with
    // its own TLS off. Port 0 turns off the imaps and pop3s listeners, which would otherwise take
    // their standard ports. `base_dir` points at the short folder because the sockets are created
    // there.
    write_file(folder / "dovecot.conf",
               "base_dir = " + run_dir + "\nstate_dir = " + run_dir + "\nlog_path = " + dir +
                   "/dovecot.log\nprotocols = imap pop3\nlisten = 127.0.0.1\nssl = no\n"
                   "disable_plaintext_auth = no\nauth_mechanisms = plain\nfirst_valid_uid = 1\n"
                   "passdb {\n  driver = passwd-file\n  args = " + dir + "/passwd\n}\n"
                   "userdb {\n  driver = passwd-file\n  args = " + dir + "/passwd\n}\n"
                   "mail_location = maildir:~/Maildir\n"
                   "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
                   std::to_string(imap_port) + "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
                   "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
                   std::to_string(pop3_port) + "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n");
    tunnel_launch launch;
    launch.binary = "/usr/sbin/dovecot";
    // `-F` keeps Dovecot in the foreground, under the control of the process object.
    launch.args = {"-F", "-c", dir + "/dovecot.conf"};
    launch.workdir = dir;
    protocol_server server = started(launch, imap_port);
    // Set before the POP3 wait, so that the folder is removed even when that wait fails and
    // throws.
    server.short_folder = run_dir;
    // Both listeners must be up whichever row runs; `started` has waited for the IMAP one only.
    if (!server.process->wait_listening(pop3_port, 20s))
        throw std::runtime_error("dovecot does not listen for POP3");
    server.port = imap ? imap_port : pop3_port;
    return server;
}

// The table holds plain function pointers that take just a folder, so this wrapper and the next
// one fix the `imap` argument.
protocol_server dovecot_imap(const fs::path& folder)
{
    return dovecot(folder, true);
}

protocol_server dovecot_pop3(const fs::path& folder)
{
    return dovecot(folder, false);
}

protocol_server vsftpd(const fs::path& folder)
{
    const unsigned short port = veltrak::test::free_loopback_port();
    // vsftpd refuses an anonymous session whose root folder is writable by the session's user, so
    // only the owner gets write permission here.
    fs::create_directories(folder / "root");
    ::chmod((folder / "root").c_str(), 0755);
    write_file(folder / "root" / "greeting.txt", "hello over ftp\n");
    ::chmod((folder / "root" / "greeting.txt").c_str(), 0644);
    // The configuration below names this folder as `secure_chroot_dir`, and vsftpd needs it to
    // exist. It is a system path outside the test's folder; nothing happens if it is already
    // there.
    fs::create_directories("/var/run/vsftpd/empty");
    // Anonymous login without a password lets curl fetch the file with no user in its URL, and
    // `background=NO` keeps the server in the foreground. Only FTP's control connection passes
    // through the tunnel: for the file itself curl connects to a passive port that vsftpd opens.
    write_file(folder / "vsftpd.conf", "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                                           "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
                                           "no_anon_password=YES\nanon_root=" + (folder / "root").string() +
                                           "\nsecure_chroot_dir=/var/run/vsftpd/empty\nseccomp_sandbox=NO\n"
                                           "xferlog_enable=NO\n");
    tunnel_launch launch;
    launch.binary = "/usr/sbin/vsftpd";
    launch.args = {(folder / "vsftpd.conf").string()};
    launch.workdir = folder.string();
    return started(launch, port);
}

// socat as the GOST TLS server in front of `backend`, demanding the tunnel's client certificate.
std::unique_ptr<tunnel_process> gost_front(unsigned short port, unsigned short backend, const fs::path& folder)
{
    tunnel_launch launch;
    launch.binary = "/usr/bin/socat";
    // `fork` handles each connection in a child, so the listener stays up for further ones.
    // `verify=1` together with `cafile` is what makes socat ask for a client certificate and check
    // it against the GOST CA.
    launch.args = {"OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                       certs().server_gost_chain + ",key=" + certs().server_gost_key + ",cafile=" + certs().ca_gost +
                       ",verify=1,cipher=GOST2012-GOST8912-GOST8912",
                   "TCP:127.0.0.1:" + std::to_string(backend)};
    launch.workdir = folder.string();
    // The suite named above comes from an engine and not from OpenSSL itself, so socat has to be
    // started with the configuration that loads it.
    launch.env = {{"OPENSSL_CONF", certs().gost_conf}};
    auto front = std::make_unique<tunnel_process>(launch);
    if (!front->wait_listening(port, 10s))
        throw std::runtime_error("socat does not listen: " + front->standard_error());
    return front;
}

// One row of the table: which daemon to start, how the tunnel's local side is set, and what curl
// must print. The same starter appears in several rows with different local modes.
struct speaks_first_case
{
    const char* name;
    const char* server_binary; // skipped when it is not installed
    const char* package;       // the Debian package that brings it
    server_starter start;
    const char* local_mode;    // the profile's local-mode; empty: the key is absent
    const char* command;       // PORT: the tunnel's
    const char* expected;      // in curl's output
};

void PrintTo(const speaks_first_case& c, std::ostream* out)
{
    *out << c.name;
}

class ServerSpeaksFirst : public ::testing::TestWithParam<speaks_first_case>
{
};

TEST_P(ServerSpeaksFirst, TheClientGetsTheGreetingAndItsAnswer)
{
    const speaks_first_case& c = GetParam();
    // Checked before anything is created or started, so a skipped row leaves nothing behind.
    if (!fs::exists(c.server_binary))
        GTEST_SKIP() << c.server_binary << " is missing: install the Debian package " << c.package;
    const fs::path folder = veltrak::test::per_test_folder("veltrak-speaks-first");
    fs::create_directories(folder);
    // The server, the front and the tunnel are locals in this order, so they are destroyed in
    // reverse: the tunnel goes first and the protocol server last.
    const protocol_server server = c.start(folder);
    const unsigned short front_port = veltrak::test::free_loopback_port();
    const auto front = gost_front(front_port, server.port, folder);

    tunnel_profile profile;
    profile.remote_port = front_port;
    profile.cert = certs().localhost_crt;
    profile.key = certs().localhost_key;
    profile.dh = certs().dh_pem;
    profile.store = certs().store;
    if (*c.local_mode)
        profile.keys = {{"local-mode", c.local_mode}};
    profile_tunnel tunnel(profile);

    const auto start = std::chrono::steady_clock::now();
    // The command can be completed only now, since the tunnel's port is known once the tunnel
    // exists. The rows' `--max-time 20` makes curl give up with a non-zero status, so a stuck
    // connection fails the test and doesn't hang it.
    const command_result r = run_shell(with_port(c.command, tunnel.port()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, r.status) << r.output << tunnel.diagnostics();
    EXPECT_NE(std::string::npos, r.output.find(c.expected)) << r.output << tunnel.diagnostics();
    // Far from the 60 s bound on a local client's first bytes that a silent client used to wait out.
    EXPECT_LT(took, 20s);
    fs::remove_all(folder);
}

// Rows that look for the greeting pass `-v`, which makes curl print the server's replies after `<
// `; the others look for content that comes only after a successful exchange. The imaps row needs
// `-k` because curl is not told to trust the tunnel's local certificate.
INSTANTIATE_TEST_SUITE_P(
    Protocols, ServerSpeaksFirst,
    ::testing::Values(
        speaks_first_case{"SmtpByProbe", "/usr/sbin/smtpd", "opensmtpd", opensmtpd, "",
                          "curl -sv --max-time 20 smtp://127.0.0.1:PORT/", "< 220 "},
        speaks_first_case{"Pop3ByProbe", "/usr/sbin/dovecot", "dovecot-pop3d", dovecot_pop3, "",
                          "curl -sv --max-time 20 -u tester:secret pop3://127.0.0.1:PORT/", "< +OK Dovecot"},
        speaks_first_case{"ImapByProbe", "/usr/sbin/dovecot", "dovecot-imapd", dovecot_imap, "",
                          "curl -s --max-time 20 -u tester:secret imap://127.0.0.1:PORT/", "INBOX"},
        speaks_first_case{"FtpByProbe", "/usr/sbin/vsftpd", "vsftpd", vsftpd, "",
                          "curl -s --max-time 20 ftp://127.0.0.1:PORT/greeting.txt", "hello over ftp"},
        speaks_first_case{"SmtpLocalPlain", "/usr/sbin/smtpd", "opensmtpd", opensmtpd, "plain",
                          "curl -sv --max-time 20 smtp://127.0.0.1:PORT/", "< 220 "},
        speaks_first_case{"ImapsLocalTls", "/usr/sbin/dovecot", "dovecot-imapd", dovecot_imap, "tls",
                          "curl -s -k --max-time 20 -u tester:secret imaps://127.0.0.1:PORT/", "INBOX"},
        speaks_first_case{"FtpWithAutoNamed", "/usr/sbin/vsftpd", "vsftpd", vsftpd, "auto",
                          "curl -s --max-time 20 ftp://127.0.0.1:PORT/greeting.txt", "hello over ftp"}),
    [](const ::testing::TestParamInfo<speaks_first_case>& test) { return std::string(test.param.name); });

// The greeting itself, timed: a client that only waits has it within 2 s.
TEST(ServerSpeaksFirstGreeting, ArrivesWithinTwoSeconds)
{
    if (!fs::exists("/usr/sbin/smtpd"))
        GTEST_SKIP() << "/usr/sbin/smtpd is missing: install the Debian package opensmtpd";
    const fs::path folder = veltrak::test::per_test_folder("veltrak-speaks-first");
    fs::create_directories(folder);
    const protocol_server server = opensmtpd(folder);
    const unsigned short front_port = veltrak::test::free_loopback_port();
    const auto front = gost_front(front_port, server.port, folder);
    tunnel_profile profile;
    profile.remote_port = front_port;
    profile.cert = certs().localhost_crt;
    profile.key = certs().localhost_key;
    profile.dh = certs().dh_pem;
    profile.store = certs().store;
    profile_tunnel tunnel(profile);

    // A raw socket sends nothing at all, so the greeting can't be set off by anything the client
    // writes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(tunnel.port());
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // The clock starts once the connection to the tunnel stands, so the 2 s cover the tunnel's
    // side of the work and not the start of the servers.
    const auto start = std::chrono::steady_clock::now();
    std::string greeting;
    char buffer[512];
    // TCP may deliver the line in pieces, so reading goes on until a newline. The time left is
    // worked out anew on each pass, which bounds the whole wait: a piece arriving after 1.5 s
    // leaves 500 ms for the next poll. The check for `left <= 0s` matters because poll takes a
    // negative timeout as no limit. A timeout, an error or a closed connection leaves the text as
    // it is for the check below.
    while (greeting.find('\n') == std::string::npos) {
        const auto left = 2s - (std::chrono::steady_clock::now() - start);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0s || ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        greeting.append(buffer, std::size_t(n));
    }
    ::close(fd);
    // rfind with position 0 tests the prefix alone: it gives 0 when the text starts with `220 `
    // and npos otherwise, also for an empty greeting.
    EXPECT_EQ(0u, greeting.rfind("220 ", 0)) << "no greeting within 2 s: \"" << greeting << "\"\n"
                                             << tunnel.diagnostics();
    fs::remove_all(folder);
}

} // namespace
