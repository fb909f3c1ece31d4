// A profile whose key is on a token: the panel asks for the PIN and hands it to the real tunnel over
// a pipe (SoftHSM with GOST, nginx demanding the token's certificate); never on the command line
// or in the environment.

#include "tunnels/profiletunnel.h"

#include "loopback_port.h"
#include "nginx_test_server.h"
#include "softhsm_token.h"
#include "test_certs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

using namespace veltrak::test;

namespace {

// The fixture sets this PIN on the token, the provider returns it, and the /proc checks search for
// it, so the three always agree.
const char* const pin = "2468";

// Sends one plain HTTP request to the tunnel's local port and collects the answer until the other
// side closes. A refused connection gives an empty string.
std::string request_through(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Each wait for data has its own limit of 20 seconds, so a silent tunnel ends the loop
            // and does not hang the test.
            if (::poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

std::string file_text(const std::string& path)
{
    // Reads to the end of the stream without asking for a size, since files under /proc report a
    // size of 0. The NUL bytes between arguments stay in the string, and find() searches past
    // them.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's output and exit reach ProfileTunnel as Qt events, so the wait has to run the event
// loop; a plain sleep would leave the state unchanged.
template <class Condition>
bool waitFor(Condition condition, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Checked once more, so a condition met by the last round of events counts even when the time
    // has just run out.
    return condition();
}

// Builds a token, a certificate store, an nginx server and a profile in one temporary folder for
// each test.
class PanelTokenPin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps the test's body from running, so nothing below is needed on a
        // machine without the SoftHSM module.
        if (softhsm_token::module_path().empty())
            GTEST_SKIP() << softhsm_token::missing_text();
        ASSERT_TRUE(dir.isValid());
        const std::string root = dir.path().toStdString();
        std::filesystem::create_directories(root + "/store/MY");
        std::filesystem::create_directories(root + "/store/ROOT");
        std::filesystem::copy_file(generated_test_certs().ca_gost, root + "/store/ROOT/ca-gost.crt");
        token = std::make_unique<softhsm_token>(root);
        token->create_token("Panel Token", pin);
        token->provision("Panel Token", pin, "Panel Key", "\x05", "Veltrak Panel Client");
        // Set in this process before start(), for the tunnel to inherit them as its child.
        qputenv("SOFTHSM2_CONF", QByteArray::fromStdString(token->conf()));
        qputenv("VELTRAK_CERT_STORE", QByteArray::fromStdString(root + "/store"));
        qputenv("HOME", QByteArray::fromStdString(root));

        nginx_server_options options;
        options.protocols = "TLSv1.2";
        options.verify_client = "on";
        options.client_ca = generated_test_certs().ca_gost;
        nginx = std::make_unique<nginx_test_server>(options);
        localPort = free_loopback_port();
        config = root + "/veltrak.conf";
        // nginx must be up by now, since its port is written here. The section has to match the
        // name given to ProfileTunnel, "Token". The URI has no pin-source, which is what makes the
        // panel ask for the PIN. The temporary stream closes the file at the end of the statement,
        // before the tunnel reads it.
        std::ofstream(config) << "[Token]\nremote-host = 127.0.0.1\nremote-port = " << nginx->port()
                              << "\nlocal-host = 127.0.0.1\nlocal-port = " << localPort
                              << "\ncn = localhost\nlog-file = " << root << "/tunnel.log\n"
                              << "client-cert = pkcs11:token=Panel%20Token;object=Panel%20Key\n"
                              << "pkcs11-module = " << softhsm_token::module_path() << "\n";
    }

    void start(ProfileTunnel& tunnel)
    {
        tunnel.start(QStringLiteral(VELTRAK_BINARY), QString::fromStdString(config), dir.path(),
                     dir.filePath(QStringLiteral("errors.log")));
    }

    // Declared first and so destroyed last: the token and nginx go before their folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<softhsm_token> token;
    std::unique_ptr<nginx_test_server> nginx;
    unsigned short localPort = 0;
    std::string config;
};

TEST_F(PanelTokenPin, ThePinGoesToTheTunnelOverAPipe)
{
    ProfileTunnel tunnel(QStringLiteral("Token"));
    QString askedFor;
    tunnel.setPinProvider([&](const QString& label, QByteArray& given) {
        askedFor = label;
        given = pin;
        return true;
    });
    start(tunnel);
    ASSERT_TRUE(waitFor(
        [&] {
            // Error ends the wait too, so a failed start shows its reason at once and not after 30
            // seconds.
            return tunnel.state() == ProfileTunnel::State::Running || tunnel.state() == ProfileTunnel::State::Error;
        },
        30000));
    ASSERT_EQ(ProfileTunnel::State::Running, tunnel.state()) << tunnel.stateText().toStdString();
    // The URI holds "Panel%20Token"; the provider must get the decoded label.
    EXPECT_EQ(QStringLiteral("Panel Token"), askedFor);

    // Read while the tunnel still runs, as these entries vanish with the process.
    const std::string proc = "/proc/" + std::to_string(tunnel.process()->processId());
    EXPECT_EQ(std::string::npos, file_text(proc + "/cmdline").find(pin));
    EXPECT_EQ(std::string::npos, file_text(proc + "/environ").find(pin));
    // The subject of the token's certificate in nginx's answer shows that the key was really used,
    // which needs the right PIN.
    EXPECT_NE(std::string::npos, request_through(localPort).find("dn=CN=Veltrak Panel Client"));
    tunnel.stop();
}

TEST_F(PanelTokenPin, NoPinGivenNoTunnelStarted)
{
    ProfileTunnel tunnel(QStringLiteral("Token"));
    tunnel.setPinProvider([](const QString&, QByteArray&) { return false; });
    start(tunnel);
    EXPECT_FALSE(tunnel.isRunning());
    // No waitFor() here: a refused PIN has to be settled before start() returns.
    EXPECT_EQ(ProfileTunnel::State::Error, tunnel.state());
    ASSERT_FALSE(tunnel.recentErrors().isEmpty());
    EXPECT_EQ(QStringLiteral("PIN-код токена «Panel Token» не введён; туннель не запущен"),
              tunnel.recentErrors().last().text);
}

} // namespace

int main(int argc, char** argv)
{
    // Processes and events need an application object. It is one without widgets, so each test
    // sets its own PIN provider before start() in place of the dialog.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
