// One bulk transfer through a tunnel that runs in the background until stopped: a download
// from the upstream server's source or an upload to its sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

enum class bulk_direction { download, upload };

bulk_direction parse_bulk_direction(const std::string& name); // "download" or "upload"; throws otherwise
const char* name_of(bulk_direction direction);

class bulk_transfer
{
public:
    // Connects through the tunnel on `port` and starts moving data; throws when it cannot connect.
    bulk_transfer(unsigned short port, bulk_direction direction);
    ~bulk_transfer();
    bulk_transfer(const bulk_transfer&) = delete;
    bulk_transfer& operator=(const bulk_transfer&) = delete;

    std::uint64_t bytes() const { return moved_bytes; } // moved so far
    bool failed() const { return ended_early; }         // ended before it was stopped
    void stop();                                        // closes the connection

private:
    void download();
    void upload();

    int fd;
    bulk_direction transfer_direction;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> ended_early{false};
    std::atomic<std::uint64_t> moved_bytes{0};
    std::thread worker;
};

} // namespace bench
