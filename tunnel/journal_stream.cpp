/*
 * Compares the device and inode given in the environment with those of the open standard error,
 * and on a match rewrites error texts line by line before they are written.
 */
#include "journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

bool stderr_is_journal()
{
    const char* value = std::getenv("JOURNAL_STREAM");
    if (!value || !*value)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(value, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat status
    {
    };
    if (::fstat(STDERR_FILENO, &status) != 0)
        return false;
    // Both must match, as an inode number is unique only within its device.
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

std::string stderr_form(const std::string& text, int priority, bool journal)
{
    if (!journal)
        return text;
    const std::string prefix = "<" + std::to_string(priority) + ">";
    std::string out;
    std::size_t start = 0;
    // With priority 3, "a\n\nb" becomes "<3>a\n<3>\n<3>b\n"; a final line end adds no empty line,
    // and an empty text stays empty.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += prefix;
        out.append(text, start, end - start);
        out += '\n';
        start = end + 1;
    }
    return out;
}

void report_to_stderr(const std::string& text)
{
    // Determined once, at the first call; a later redirection of standard error goes unnoticed.
    static const bool journal = stderr_is_journal();
    std::cerr << stderr_form(text, journal_error, journal) << std::flush;
}
