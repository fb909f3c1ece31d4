#pragma once

// The profile of the robustness cases' tunnel: pointed at the case's upstream server on loopback,
// with the test certificates' store and local TLS files, logging at level 2 (ROBUST_LOG_LEVEL
// raises it when a case needs reading).
#include "profile_directory.h"

veltrak::test::tunnel_profile robust_profile(unsigned short upstream_port, long descriptor_limit = 0);
