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
    : fd_(connect_local(port, wait_slice_seconds)), direction_(direction)
{
    if (fd_ < 0)
        throw std::runtime_error("bulk " + std::string(name_of(direction)) + ": cannot connect to port " +
                                 std::to_string(port));
    const std::string command =
        (direction == bulk_direction::download ? "SOURCE " : "SINK ") + std::to_string(endless) + "\n";
    if (send(fd_, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
        close(fd_);
        throw std::runtime_error("bulk " + std::string(name_of(direction)) + ": the command was not sent");
    }
    thread_ = std::thread([this] { direction_ == bulk_direction::download ? download() : upload(); });
}

bulk_transfer::~bulk_transfer()
{
    stop();
}

void bulk_transfer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void bulk_transfer::download()
{
    std::vector<char> buffer(256 * 1024);
    while (!stop_) {
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0)
            bytes_ += static_cast<std::uint64_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
    }
    failed_ = !stop_;
}

void bulk_transfer::upload()
{
    std::vector<char> data(256 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    while (!stop_) {
        ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0)
            bytes_ += static_cast<std::uint64_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
    }
    failed_ = !stop_;
}

} // namespace bench
