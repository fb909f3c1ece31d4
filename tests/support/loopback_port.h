#pragma once

// A port for a server that a test starts as another process and so cannot bind to port 0 itself.

namespace veltrak::test {

// A port on 127.0.0.1 that nothing listens on right now.
unsigned short free_loopback_port();

} // namespace veltrak::test
