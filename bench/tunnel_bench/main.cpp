// tunnel_bench: compares veltrak with stunnel; `tunnel_bench serve CERTS PORT` is the upstream
// server that the benchmark starts for itself.
#include "bench_options.h"
#include "bench_run.h"
#include "upstream_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (argc == 4 && std::strcmp(argv[1], "serve") == 0)
            return bench::run_upstream_server(argv[2], static_cast<unsigned short>(std::atoi(argv[3])));
        bench::bench_run run(bench::parse_options(argc, argv));
        return run.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
        return 1;
    }
}
