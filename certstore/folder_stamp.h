#pragma once

// What a trust store was read from, as the file system describes it without opening anything:
// the ROOT folder, every entry in it, the folder above it and the system CA bundle. Comparing two
// stamps costs one stat() per file; a root added, removed, rewritten, renamed or chmod-ed changes it.

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

namespace veltrak::platform {

struct path_stamp
{
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const path_stamp& other) const;
    bool operator!=(const path_stamp& other) const { return !(*this == other); }
};

path_stamp stamp_path(const std::string& path);
// Whether `path` still looks as `stamp` describes it.
bool path_unchanged(const path_stamp& stamp);

struct folder_stamp
{
    path_stamp folder;
    path_stamp parent;
    std::vector<path_stamp> entries; // in name order
    std::vector<path_stamp> system;  // the system CA bundle file and folder

    bool operator==(const folder_stamp& other) const;
    bool operator!=(const folder_stamp& other) const { return !(*this == other); }
    // The newest modification or change time of anything stamped.
    std::time_t newest() const;
};

// Lists the folder anew; false (errno set) when an existing folder cannot be listed now.
bool stamp_folder(const std::string& folder, folder_stamp& stamp);
// Whether the stamp still holds, looked at without listing the folder: the entries known from `before`
// are looked at one by one (an entry added or removed changes the folder's own times). One stat() per
// path and nothing allocated: it runs on every connection.
bool still_current(const folder_stamp& before);

} // namespace veltrak::platform
