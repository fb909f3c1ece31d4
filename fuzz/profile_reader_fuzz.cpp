// Reads arbitrary bytes as a profile file, the way the tunnel does at start-up. The libraries'
// exceptions are the expected way out of a bad file; a crash, a hang, a leak or an exception of any
// other kind is a finding.
#include "settings.h"

#include <boost/property_tree/exceptions.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

std::string profile_path()
{
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/veltrak_fuzz_profile_" + std::to_string(::getpid()) + ".conf";
}

// The section is taken from the first bytes so that names with blanks, dots or odd bytes are tried
// too; the rest is the file.
void split(const std::uint8_t* data, std::size_t size, std::string& section, std::string& file)
{
    std::size_t name_length = size ? data[0] % 16 : 0;
    if (name_length + 1 > size)
        name_length = size ? size - 1 : 0;
    if (name_length == 0)
        section = "General";
    else
        section.assign(reinterpret_cast<const char*>(data + 1), name_length);
    const std::size_t skip = size ? 1 + name_length : 0;
    file.assign(reinterpret_cast<const char*>(data + skip), size - skip);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = profile_path();
    std::string section;
    std::string file;
    split(data, size, section, file);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }

    std::string args[] = {"veltrak", "--config", path, "-s", section};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data()};
    settings s;
    try {
        s.load(5, argv);
    } catch (const boost::property_tree::ptree_error&) {
    } catch (const std::logic_error&) {
        // program_options errors (a section name that looks like an option)
    }
    return 0;
}
