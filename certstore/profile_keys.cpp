#include "profile_keys.h"

#include <cstdlib>
#include <iterator>

namespace veltrak::profile {

long default_number(const key_row& row)
{
    return std::strtol(std::string(row.default_value).c_str(), nullptr, 10);
}

std::string_view last_report_prefix()
{
    return std::end(report_lines)[-1];
}

} // namespace veltrak::profile
