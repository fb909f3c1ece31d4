#pragma once

// A loopback port whose listen queue is full: nothing accepts, and the kernel drops every further
// SYN, so a connect to it neither completes nor is refused (a server that drops SYNs, on loopback).
#include <vector>

namespace veltrak::test {

class full_listen_queue
{
public:
    // Listens with the smallest queue and fills it with connections of its own until one stays
    // pending (throws std::runtime_error when the queue cannot be filled).
    full_listen_queue();
    ~full_listen_queue();
    full_listen_queue(const full_listen_queue&) = delete;
    full_listen_queue& operator=(const full_listen_queue&) = delete;

    unsigned short port() const { return listening_port; }

private:
    int listener = -1;
    unsigned short listening_port = 0;
    std::vector<int> fillers;
};

} // namespace veltrak::test
