/*
 * Checks a file's mode for any group or other permission bit: 0640 yields the warning, 0600 an
 * empty string.
 */
#include "owner_only_file.h"

#include <sys/stat.h>

std::string readable_by_others(const std::string& path, const std::string& secret)
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return {};
    return path + " holds " + secret + " and others can read it; fix it with: chmod 600 " + path;
}
