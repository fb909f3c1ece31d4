#pragma once

// Where veltrak-certs talks to its user. Whether it may ask questions is decided once, from the
// real terminal in main and set directly in tests, which run without one.

#include <functional>
#include <iosfwd>
#include <string>

namespace certtool {

struct console
{
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool terminal = false;                         // a person can answer on `in`
    std::function<bool(std::string&)> read_hidden; // one line without echo; null: like `in`
};

// Standard streams; a terminal when standard input and standard error are both terminals.
console standard_console();

// Asks a yes/no question on a terminal; false without one or on anything but y/yes.
bool ask_yes(console& c, const std::string& question);

} // namespace certtool
