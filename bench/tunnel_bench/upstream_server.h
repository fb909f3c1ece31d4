// The GOST TLS 1.2 server that both contenders relay to: one thread per connection, client
// certificate demanded, records sealed and opened with veltrak's own GOST record primitives.
// What a connection gets depends on the first bytes the client sends through the tunnel:
//   "SINK <n>\n" then n bytes: the bytes are counted from the raw TLS records without opening
//       them (so the server stays far cheaper than the tunnel that seals them), then "DONE\n" is
//       sent back;
//   "SOURCE <n>\n": n bytes of letters come back in full records as fast as the client takes them;
//   anything else: every byte is echoed.
#pragma once

namespace bench {

// Listens on 127.0.0.1 from `port_base` (see suites.h), prints "ready" on standard output once
// every port listens, and serves until killed.
int run_upstream_server(const char* certs_dir, unsigned short port_base);

} // namespace bench
