#include "module_file_check.h"

#include "clipped_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace veltrak::pkcs11 {

namespace {

// What others can do to one file or folder of the module's path.
std::string changeable_by_others(const std::string& path, bool is_folder)
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0)
        return {};
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return path + " belongs to another user (uid " + std::to_string(status.st_uid) +
               "), who can change it; use a module installed by root or by you";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    // Others may add to a sticky folder such as /tmp but not replace what is ours.
    if (is_folder && (status.st_mode & S_ISVTX) != 0)
        return {};
    return path + " can be written by others; fix it with: chmod go-w " + path;
}

void add_with_folders(const std::filesystem::path& file, std::set<std::string>& folders)
{
    for (std::filesystem::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (!folders.insert(folder.string()).second || folder == folder.root_path())
            break;
    }
}

} // namespace

std::string unsafe_module_file(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "the PKCS#11 module " + clipped(path) +
               " is no absolute path (it would be looked for in the working folder or the library path); "
               "name the module by its full path";
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return {};
    const std::filesystem::path given = std::filesystem::path(path).lexically_normal();
    if (std::string why = changeable_by_others(resolved, false); !why.empty())
        return "the PKCS#11 module " + clipped(path) + " is refused: " + why;
    // The folders of the path as given (a link there could be turned elsewhere) and as resolved.
    std::set<std::string> folders;
    add_with_folders(given, folders);
    add_with_folders(resolved, folders);
    for (const std::string& folder : folders)
        if (std::string why = changeable_by_others(folder, true); !why.empty())
            return "the PKCS#11 module " + clipped(path) + " is refused: " + why;
    return {};
}

} // namespace veltrak::pkcs11
