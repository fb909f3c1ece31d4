// What a process has used, from its own accounting under /proc.
#pragma once

#include <sys/types.h>

namespace bench {

double cpu_seconds(pid_t pid); // user + system time of all its threads, living and ended
double own_cpu_seconds();      // the same for the benchmark itself
long resident_kib(pid_t pid);  // VmRSS
int open_descriptors(pid_t pid);
int thread_count(pid_t pid);

} // namespace bench
