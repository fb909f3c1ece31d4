/*
 * Picks the wording of the GOST engine install advice by the release codename; an os-release file
 * that is missing or lacks the key gives "", and so the plain Debian advice.
 */
#include "engine_package.h"

#include <fstream>

namespace veltrak::platform {

namespace {

// The value of KEY in an os-release file (KEY=value or KEY="value"), or "".
std::string os_release_value(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Including the "=" makes the whole key match: VERSION_CODENAME_X= is passed over.
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        // The length check keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

} // namespace

std::string gost_engine_install_advice(const std::string& os_release)
{
    if (os_release_value(os_release, "VERSION_CODENAME") == "trixie")
        return "install the package libengine-gost-openssl from the Veltrak apt repository (Debian 13 has "
               "none of its own)";
    return "install the Debian package libengine-gost-openssl";
}

} // namespace veltrak::platform
