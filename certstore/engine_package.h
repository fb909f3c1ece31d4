#pragma once

#include <string>

namespace veltrak::platform {

// What a user installs to get the GOST engine on this system, as the end of a sentence ("install
// ..."). Debian 13's archive has no engine package: there it comes from Veltrak's apt repository.
// os_release is the os-release file that names the release.
std::string gost_engine_install_advice(const std::string& os_release = "/etc/os-release");

} // namespace veltrak::platform
