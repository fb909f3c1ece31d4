#pragma once

// Work that can wait for the relay: the CPU-heavy steps of new connections (handshake passes,
// server authentication).
//
// Such steps run one per turn of the I/O loop, each behind the socket events that became ready
// meanwhile. A burst of new connections thus delays the bytes of established ones by one step,
// not by every step that happens to be ready at once. Steps run in the order they were posted.

#include <boost/asio/any_io_executor.hpp>

#include <functional>

void post_low_priority(const boost::asio::any_io_executor& executor, std::function<void()> work);
