/*
 * Answers two questions from the key table: a row's default as a number, and the last non-empty
 * report prefix.
 */
#include "profile_keys.h"

#include <cstdlib>

namespace veltrak::profile {

long default_number(const key_row& row)
{
    // Copied because strtol needs a terminating null, which a string_view does not promise.
    return std::strtol(std::string(row.default_value).c_str(), nullptr, 10);
}

std::string_view last_report_prefix()
{
    std::string_view last;
    for (const key_row& row : keys)
        if (!row.report.empty())
            last = row.report;
    return last;
}

} // namespace veltrak::profile
