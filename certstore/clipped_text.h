#pragma once

// A value taken from outside (a profile value, a URI attribute, a token's label) as it is quoted in
// a message: whole when short, else its start and how long it was, so that no message grows with
// what a careless or hostile input holds.

#include <string>

namespace veltrak {

constexpr std::size_t max_quoted_length = 200;

std::string clipped(const std::string& text);

} // namespace veltrak
