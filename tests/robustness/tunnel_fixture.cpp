/*
 * Brings up one real tunnel process per object and shows that it works before the test uses it.
 * The constructor lays out a fresh folder, writes the configuration, starts the process, waits
 * until it listens, echoes once through it and then records its descriptor count.
 * settles_to_baseline later compares against that count to find connections left open. The
 * upstream must already be running and echo its first connection, so fault scripts are to be
 * queued only after construction.
 */
#include "tunnel_fixture.h"

#include "loopback_client.h"
#include "loopback_port.h"
#include "test_certs.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;
using veltrak::test::eventually;

namespace {

std::string new_workdir()
{
    static std::atomic<int> counter{0};
    // The process id separates test processes running side by side, the counter the tunnels within
    // one of them. Removing the folder first clears what an earlier process with the same id left.
    const fs::path dir = fs::path(testing::TempDir()) /
                         ("veltrak_robust_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

void make_store(const fs::path& store, const veltrak::test::test_certs& certs)
{
    fs::create_directories(store / "MY");
    fs::create_directories(store / "ROOT");
    fs::copy_file(certs.client_gost_pem, store / "MY" / "client-gost.pem");
    fs::copy_file(certs.ca_gost, store / "ROOT" / "ca-gost.crt");
    fs::copy_file(certs.ca_rsa, store / "ROOT" / "ca-rsa.crt");
}

std::string tail(const std::string& text, std::size_t n)
{
    // The dots mark a cut: "abcdef" with n = 3 becomes "...def".
    return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty text, so diagnostics work even without a log.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

running_tunnel::running_tunnel(const tunnel_options& options) : workdir_(new_workdir())
{
    const auto& certs = veltrak::test::generated_test_certs();
    const fs::path dir = workdir_;
    make_store(dir / "store", certs);
    local_port_ = veltrak::test::free_loopback_port();

    const fs::path log = dir / "tunnel.log";
    std::ofstream(log).flush();
    // The temporary stream ends with this statement, which flushes and closes the file before the
    // tunnel is started.
    std::ofstream(dir / "veltrak.conf")
        << "[Robust]\n"
        << "remote-host = 127.0.0.1\n"
        << "remote-port = " << options.remote_port << "\n"
        << "local-host = 127.0.0.1\n"
        << "local-port = " << local_port_ << "\n"
        << "cn = localhost\n"
        << "cert-filename = " << certs.localhost_crt << "\n"
        << "key-filename = " << certs.localhost_key << "\n"
        << "dh-filename = " << certs.dh_pem << "\n"
        << "log-file = " << log.string() << "\n"
        << "log-level = " << (std::getenv("ROBUST_LOG_LEVEL") ? std::getenv("ROBUST_LOG_LEVEL") : "2") << "\n";

    veltrak::test::tunnel_launch launch;
    launch.binary = VELTRAK_BINARY;
    launch.args = {"--config", (dir / "veltrak.conf").string(), "-s", "Robust"};
    launch.workdir = workdir_;
    launch.env = {{"VELTRAK_CERT_STORE", (dir / "store").string()},
                  {"HOME", workdir_}};
    launch.descriptor_limit = options.descriptor_limit;
    process_ = std::make_unique<veltrak::test::tunnel_process>(launch);
    // An exception here skips this class's destructor, so the message itself carries the
    // diagnostics. The process_ member is still destroyed, which stops the child.
    if (!process_->wait_listening(local_port_, std::chrono::seconds(10)))
        throw std::runtime_error("the tunnel does not listen (" + process_->describe_end() + ")\n" + diagnostics());

    // The first connection loads what the process keeps for later ones (credentials, engine
    // state); the baseline is taken after it.
    const std::string warm_up = echo_failure(local_port_, plain_payload(64, 1), std::chrono::seconds(20));
    if (!warm_up.empty())
        throw std::runtime_error("warm-up echo through the tunnel failed: " + warm_up + "\n" + diagnostics());
    // Two equal samples in a row count as stable: 14, 12, 12 gives a baseline of 12. Starting at
    // -1 keeps the first real count from matching. If the count keeps moving for three seconds,
    // the last sample is used.
    int last = -1;
    eventually(
        [&] {
            const int now = process_->open_descriptors();
            const bool stable = now == last;
            last = now;
            return stable;
        },
        std::chrono::seconds(3));
    baseline_ = last;
}

running_tunnel::~running_tunnel()
{
    // An orderly stop flushes the log.
    process_.reset();
    if (testing::Test::HasFailure())
        std::cerr << "tunnel in " << workdir_ << "\n" << diagnostics() << std::endl;
}

std::string running_tunnel::diagnostics() const
{
    const fs::path dir = workdir_;
    // The destructor calls this after dropping the process; the standard error part is then empty.
    return "--- tunnel log (end) ---\n" + tail(read_file(dir / "tunnel.log"), 3000) +
           "\n--- tunnel stderr (end) ---\n" + tail(process_ ? process_->standard_error() : "", 1500);
}

testing::AssertionResult running_tunnel::settles_to_baseline(std::chrono::milliseconds limit)
{
    int now = -1;
    const bool settled = eventually(
        [&] {
            now = process_->open_descriptors();
            // Fewer descriptors than the baseline are fine. The running check is needed because an
            // ended process would also count below it.
            return process_->running() && now <= baseline_;
        },
        limit);
    if (settled)
        return testing::AssertionSuccess();
    // Tells a tunnel that ended apart from one that still holds descriptors.
    if (!process_->running())
        return testing::AssertionFailure() << "the tunnel died: " << process_->describe_end() << "\n" << diagnostics();
    return testing::AssertionFailure() << "the tunnel holds " << now << " descriptors, " << baseline_
                                       << " with no connection open\n"
                                       << diagnostics();
}
