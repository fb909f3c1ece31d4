/*
 * Starts openssl s_server as a child process whose standard input is the read end of a pipe, so
 * bytes written to the other end go out over the TLS session. The constructor returns only once
 * the port listens. Received data is read back through a file in the work folder, so that folder
 * has to outlive the process.
 */
#include "gost_s_server.h"

#include "loopback_port.h"
#include "test_certs.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace veltrak::test {

gost_s_server::gost_s_server(const std::string& suite)
{
    const test_certs& certs = generated_test_certs();
    std::signal(SIGPIPE, SIG_IGN); // a server that ended fails the write instead of the test process
    char pattern[] = "/tmp/veltrak-sserver-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    work_dir = pattern;
    // Close-on-exec keeps the write end out of the child; if the child held a copy, it would never
    // see its input end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    input = fds[1];
    listen_port = free_loopback_port();
    tunnel_launch launch;
    launch.binary = "/usr/bin/openssl";
    launch.args = {"s_server", "-quiet",
                   "-naccept", "1",
                   "-accept",  "127.0.0.1:" + std::to_string(listen_port),
                   "-cert",    certs.server_gost_chain,
                   "-key",     certs.server_gost_key,
                   "-CAfile",  certs.ca_gost,
                   "-Verify",  "1",
                   "-tls1_2",  "-cipher",
                   suite};
    launch.workdir = work_dir;
    launch.env = {{"OPENSSL_CONF", certs.gost_conf}};
    launch.stdin_descriptor = fds[0];
    // After the launch the parent closes its own read end, so that a write fails once the server
    // has gone instead of filling a pipe nobody reads.
    process = std::make_unique<tunnel_process>(launch);
    ::close(fds[0]);
    if (!process->wait_listening(listen_port, std::chrono::seconds(10)))
        throw std::runtime_error("s_server does not listen: " + process->standard_error());
}

gost_s_server::~gost_s_server()
{
    // Input first, then the process, then the folder the process writes into.
    close_input();
    process.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
}

bool gost_s_server::send(const void* data, std::size_t size)
{
    const auto* at = static_cast<const char*>(data);
    // A pipe write may take only part of the data, so the loop moves on by what was taken; zero
    // bytes to send succeeds at once.
    while (size > 0) {
        const ssize_t n = ::write(input, at, size);
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void gost_s_server::close_input()
{
    if (input >= 0)
        ::close(input);
    // The reset makes a second call harmless: the destructor calls this again, and the old number
    // may by then belong to another descriptor.
    input = -1;
}

std::uint64_t gost_s_server::received_size() const
{
    std::error_code ignored;
    const auto size = std::filesystem::file_size(received_file(), ignored);
    // On an error file_size returns the largest value of its type, so a file that is not there
    // counts as 0 bytes.
    return ignored ? 0 : size;
}

} // namespace veltrak::test
