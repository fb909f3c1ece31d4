/*
 * Builds the console on the real standard streams and puts yes/no questions to the user, with a
 * hidden line reader for passwords.
 */
#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace certtool {

namespace {

// The terminal's echo is off while the line is read and restored afterwards.
bool read_without_echo(std::string& line)
{
    termios saved{};
    // Fails when standard input is no terminal; the line is then read with no settings touched.
    const bool have_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // Enter is still echoed, so the next output starts on a line of its own.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (have_terminal)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return read;
}

} // namespace

console standard_console()
{
    console c{std::cin, std::cout, std::cerr, false, read_without_echo};
    // Standard error is tested because questions go there; standard output may be redirected and
    // the user still gets asked.
    c.terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
    return c;
}

bool ask_yes(console& c, const std::string& question)
{
    if (!c.terminal)
        return false;
    c.err << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(c.in, answer))
        return false;
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // All white space goes, so " Yes " counts as "yes", while a bare Enter leaves nothing and
    // means no.
    answer.erase(std::remove_if(answer.begin(), answer.end(), [](unsigned char ch) { return std::isspace(ch); }),
                 answer.end());
    return answer == "y" || answer == "yes";
}

} // namespace certtool
