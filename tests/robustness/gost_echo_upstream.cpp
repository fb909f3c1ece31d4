#include "gost_echo_upstream.h"

#include <poll.h>

namespace {

// As a real server's idle timeout: a session quiet this long after its last echo is ended (with a
// close-notify). A local client that closed after its echo leaves the tunnel waiting for the
// server, which cannot tell it from one that only ended its sending side; this ends that wait.
constexpr int idle_after_echo_ms = 8000;

void echo_until_quiet(SSL* ssl)
{
    char buffer[16384];
    bool echoed = false;
    for (;;) {
        if (echoed && SSL_pending(ssl) == 0) {
            pollfd p{SSL_get_fd(ssl), POLLIN, 0};
            if (::poll(&p, 1, idle_after_echo_ms) == 0)
                return;
        }
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0 || SSL_write(ssl, buffer, n) != n)
            return;
        echoed = true;
    }
}

} // namespace

std::unique_ptr<veltrak::test::tls_test_server> start_gost_echo_upstream()
{
    veltrak::test::tls_server_options options = veltrak::test::gost_client_auth_server_options();
    options.behaviour = echo_until_quiet;
    return std::make_unique<veltrak::test::tls_test_server>(options);
}
