#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

loopback_client::loopback_client(unsigned short port)
{
    socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
        return;
    // On Linux the send timeout bounds connect as well as send, so it has to be set before
    // connecting.
    timeval limit{10, 0};
    ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket_fd);
        socket_fd = -1;
    }
}

loopback_client::~loopback_client()
{
    close();
}

void loopback_client::close()
{
    if (socket_fd >= 0)
        ::close(socket_fd);
    // Forgetting the descriptor lets the destructor call close again after an explicit close or
    // reset without closing a number that may by then belong to another file.
    socket_fd = -1;
}

void loopback_client::reset()
{
    if (socket_fd < 0)
        return;
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of an orderly end.
    linger abort_now{1, 0};
    ::setsockopt(socket_fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    close();
}

bool loopback_client::send_all(const std::string& bytes)
{
    std::size_t sent = 0;
    // One send may take only part: of 100000 bytes, a first send of 65536 leaves 34464 from that
    // offset. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
    // the test process. A send timeout also returns -1 and ends in false.
    while (socket_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(socket_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return socket_fd >= 0;
}

bool loopback_client::wait_readable(std::chrono::steady_clock::time_point end)
{
    for (;;) {
        // Recomputed on each turn, so interrupted polls do not extend the deadline. The cast
        // truncates: less than a whole millisecond left counts as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{socket_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // let the read report it
    }
}

std::string loopback_client::read_exact(std::size_t n, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string data;
    char buffer[65536];
    while (socket_fd >= 0 && data.size() < n && wait_readable(end)) {
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // read. With n = 70000 and 65536 bytes read, this asks for 4464.
        const ssize_t got = ::recv(socket_fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

loopback_client::until_close loopback_client::read_until_close(std::chrono::milliseconds limit,
                                                               const std::string& ack_after, const std::string& ack)
{
    const auto start = std::chrono::steady_clock::now();
    until_close result;
    // With nothing to wait for, the acknowledgement counts as done and is never sent.
    bool acked = ack_after.empty();
    char buffer[65536];
    while (socket_fd >= 0 && wait_readable(start + limit)) {
        const ssize_t got = ::recv(socket_fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result.closed = true;
            // An orderly end gives 0 from recv, a reset -1 with ECONNRESET. When the limit runs
            // out first, both flags stay false.
            result.reset = got < 0 && errno == ECONNRESET;
            break;
        }
        result.data.append(buffer, static_cast<std::size_t>(got));
        if (!acked && result.data.size() >= ack_after.size()) {
            // The start of the data is judged once, when enough has arrived; if it differs from
            // ack_after, no acknowledgement follows.
            acked = true;
            if (result.data.compare(0, ack_after.size(), ack_after) == 0)
                send_all(ack);
        }
    }
    result.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}

std::string echo_failure(loopback_client& client, const std::string& payload, std::chrono::milliseconds limit)
{
    if (!client.connected())
        return "not connected";
    if (!client.send_all(payload))
        return "send failed";
    // Reading starts only after the whole payload is sent, so the path and the peer must absorb
    // what is not yet read back.
    const std::string back = client.read_exact(payload.size(), limit);
    if (back.size() != payload.size())
        return "echo incomplete: " + std::to_string(back.size()) + " of " + std::to_string(payload.size()) + " bytes";
    if (back != payload)
        return "echo corrupted";
    return "";
}

std::string echo_failure(unsigned short port, const std::string& payload, std::chrono::milliseconds limit)
{
    loopback_client client(port);
    return echo_failure(client, payload, limit);
}

std::string plain_payload(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    // The letter follows from the seed: 27 % 26 = 1 gives 'b'. The size stays as asked, and size 0
    // has no first byte to set.
    if (!bytes.empty())
        bytes[0] = static_cast<char>('a' + seed % 26);
    return bytes;
}
