/*
 * Tells whether a trust store's files have changed since they were last stamped, using stat()
 * results alone. stamp_folder takes the complete picture: the folder, its parent, the system CA
 * locations and then the sorted entries. still_current later repeats the stat() calls on those
 * recorded paths and stops at the first difference. Both treat a path that cannot be looked at as
 * absent, so absence is itself a state that can stay unchanged.
 */
#include "folder_stamp.h"

#include <openssl/x509.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>

namespace veltrak::platform {

namespace {

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::vector<path_stamp> stamp_system_bundle()
{
    return {stamp_path(X509_get_default_cert_file()), stamp_path(X509_get_default_cert_dir())};
}

path_stamp stamp_parent(const std::string& folder)
{
    return stamp_path(std::filesystem::path(folder).parent_path().string());
}

} // namespace

bool path_stamp::operator==(const path_stamp& other) const
{
    return path == other.path && present == other.present && device == other.device && inode == other.inode &&
           size == other.size && mode == other.mode && same_time(modified, other.modified) &&
           same_time(changed, other.changed);
}

// On failure the stamp keeps its path, present stays false and the rest stays zero; stamp_folder
// then reads the errno that stat() left.
path_stamp stamp_path(const std::string& path)
{
    path_stamp stamp;
    stamp.path = path;
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0)
        return stamp;
    stamp.present = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.mode = status.st_mode;
    stamp.modified = status.st_mtim;
    stamp.changed = status.st_ctim;
    return stamp;
}

bool path_unchanged(const path_stamp& stamp)
{
    struct stat status
    {
    };
    if (::stat(stamp.path.c_str(), &status) != 0)
        return !stamp.present;
    return stamp.present && stamp.device == status.st_dev && stamp.inode == status.st_ino &&
           stamp.size == status.st_size && stamp.mode == status.st_mode && same_time(stamp.modified, status.st_mtim) &&
           same_time(stamp.changed, status.st_ctim);
}

bool folder_stamp::operator==(const folder_stamp& other) const
{
    return folder == other.folder && parent == other.parent && entries == other.entries && system == other.system;
}

// Works in whole seconds. Absent paths count as 0, so the result is 0 when nothing is present;
// modified 100 and changed 250 give 250.
std::time_t folder_stamp::newest() const
{
    std::time_t newest = 0;
    auto consider = [&](const path_stamp& stamp) {
        newest = std::max({newest, stamp.modified.tv_sec, stamp.changed.tv_sec});
    };
    consider(folder);
    consider(parent);
    for (const path_stamp& entry : entries)
        consider(entry);
    for (const path_stamp& entry : system)
        consider(entry);
    return newest;
}

bool stamp_folder(const std::string& folder, folder_stamp& stamp)
{
    stamp = folder_stamp{};
    stamp.folder = stamp_path(folder);
    // Saved at once, since the stat() calls for the parent and the system bundle may overwrite
    // errno.
    const int folder_error = errno;
    stamp.parent = stamp_parent(folder);
    stamp.system = stamp_system_bundle();
    if (!stamp.folder.present) {
        errno = folder_error;
        // A folder that does not exist is a valid state, stamped without entries; an error such as
        // EACCES is a failure.
        return folder_error == ENOENT || folder_error == ENOTDIR;
    }
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return errno == ENOTDIR; // a file where the folder should be: read_store_folder refuses it
    std::vector<std::string> names;
    // readdir() returns null both at the end and on error; only errno tells them apart, so it must
    // start at 0.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int listing_error = errno;
    ::closedir(listing);
    if (listing_error != 0) {
        errno = listing_error;
        return false;
    }
    // readdir() promises no order, and operator== compares the entries position by position.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        stamp.entries.push_back(stamp_path(folder + "/" + name));
    return true;
}

bool still_current(const folder_stamp& before)
{
    if (!path_unchanged(before.folder) || !path_unchanged(before.parent))
        return false;
    const char* const system_paths[] = {X509_get_default_cert_file(), X509_get_default_cert_dir()};
    // A default-constructed stamp has no system paths and so is never current; the check also
    // keeps the index below within system_paths.
    if (before.system.size() != std::size(system_paths))
        return false;
    for (std::size_t i = 0; i < before.system.size(); ++i)
        if (before.system[i].path != system_paths[i] || !path_unchanged(before.system[i]))
            return false;
    return std::all_of(before.entries.begin(), before.entries.end(), path_unchanged);
}

} // namespace veltrak::platform
