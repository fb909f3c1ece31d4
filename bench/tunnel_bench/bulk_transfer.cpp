/*
 * Keeps one connection through a tunnel busy from a worker thread while the caller measures
 * something else. The constructor connects, sends a one-line command that tells the upstream
 * server to send or to swallow data, and only then starts the worker. The worker and the caller
 * share three atomics: the stop flag, the byte count and the mark of an early end. Read the count
 * and the mark before stopping the transfer, which joins the worker and closes the socket.
 */
#include "bulk_transfer.h"

#include "load_clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace bench {
namespace {

// More than any run moves: the transfer lasts until it is stopped.
constexpr std::uint64_t endless = std::uint64_t{1} << 60;
constexpr double wait_slice_seconds = 0.2; // how soon a blocked transfer notices that it is stopped

} // namespace

bulk_direction parse_bulk_direction(const std::string& name)
{
    if (name == "download")
        return bulk_direction::download;
    if (name == "upload")
        return bulk_direction::upload;
    throw std::runtime_error("a bulk transfer is a download or an upload, not " + name);
}

const char* name_of(bulk_direction direction)
{
    return direction == bulk_direction::download ? "download" : "upload";
}

bulk_transfer::bulk_transfer(unsigned short port, bulk_direction direction)
    : fd(connect_local(port, wait_slice_seconds)), transfer_direction(direction)
{
    if (fd < 0)
        throw std::runtime_error("bulk " + std::string(name_of(direction)) + ": cannot connect to port " +
                                 std::to_string(port));
    // A download sends "SOURCE 1152921504606846976" and a newline, an upload the same number after
    // "SINK".
    const std::string command =
        (direction == bulk_direction::download ? "SOURCE " : "SINK ") + std::to_string(endless) + "\n";
    // A short send counts as a failure, since the server would wait for the rest of the line. The
    // socket is closed by hand because the destructor does not run when a constructor throws.
    if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
        close(fd);
        throw std::runtime_error("bulk " + std::string(name_of(direction)) + ": the command was not sent");
    }
    worker = std::thread([this] { transfer_direction == bulk_direction::download ? download() : upload(); });
}

bulk_transfer::~bulk_transfer()
{
    stop();
}

void bulk_transfer::stop()
{
    // The order matters: the flag lets the worker leave its loop, the join waits for that, and
    // only then is the descriptor closed, so the worker cannot touch a number already reused
    // elsewhere. A second call finds nothing to join or close.
    stop_requested = true;
    if (worker.joinable())
        worker.join();
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void bulk_transfer::download()
{
    std::vector<char> buffer(256 * 1024);
    while (!stop_requested) {
        // A timeout or an interrupted call goes round the loop again, which is where the stop flag
        // is seen. End of stream or another error leaves the loop.
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0)
            moved_bytes += static_cast<std::uint64_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
    }
    ended_early = !stop_requested;
}

void bulk_transfer::upload()
{
    std::vector<char> data(256 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    while (!stop_requested) {
        // A partial send is counted as it is and the next one starts at the head of the buffer
        // again; only the amount matters. The count is of bytes the local socket took, which may
        // still be on their way. MSG_NOSIGNAL turns a closed peer into an error instead of a
        // SIGPIPE.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0)
            moved_bytes += static_cast<std::uint64_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
    }
    ended_early = !stop_requested;
}

} // namespace bench
