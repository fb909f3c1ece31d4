#pragma once

// How close the process is to its descriptor limit (RLIMIT_NOFILE). An accepted connection still
// needs descriptors of its own: its upstream socket, for which the listener holds one from the
// accept on, and a few passing ones (the resolver's, a store file read while it chooses its
// certificate). The listener serves it only when those are still free.

#include <string>

namespace descriptor_headroom {

// Descriptors that must stay free beside the one held for an accepted connection's upstream socket.
constexpr int per_connection = 3;

// True when `count` more descriptors can be opened now; probed by duplicating `held` (any open
// descriptor) and closing the copies at once.
bool free_descriptors(int held, int count);

// The soft limit, 0 when there is none.
long limit();

// Whether an error code's value means the process (or system) ran out of descriptors.
bool is_shortage(int error_number);

// The text of a connection refused or failed for want of descriptors, with how to raise the limit.
std::string shortage_text();

} // namespace descriptor_headroom
