/*
 * Reads a password from a file, a terminal or standard input into a buffer that is overwritten
 * before it is released. Both readers wipe the target first, fill it in place and strip the line
 * end.
 */
#include "password.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

namespace certtool {

namespace {

// Room enough that reading never reallocates (and so never leaves a copy behind).
constexpr std::size_t password_room = 4096;

// Takes off every trailing CR and LF, so "pw\r\n" from a Windows editor gives "pw".
void drop_line_end(std::string& text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

} // namespace

secret_text::secret_text()
{
    content.reserve(password_room);
}

secret_text::~secret_text()
{
    wipe();
}

void secret_text::wipe()
{
    // Covers the whole capacity, not just the current length, since an earlier, longer text may
    // have left bytes behind. Unlike a plain memset, OPENSSL_cleanse is not optimised away.
    if (content.capacity() > 0)
        OPENSSL_cleanse(content.data(), content.capacity());
    content.clear();
}

bool read_password_file(const std::string& path, secret_text& password, std::string& problem)
{
    // A pipe is fine (a password manager's output); a device that never ends is not.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    password.wipe();
    std::string& text = password.text();
    char c = 0;
    // Stops after 4095 characters, which keeps the text within the reserved buffer.
    while (text.size() < password_room - 1 && in.get(c) && c != '\n')
        text.push_back(c);
    // Reaching the end of the file is not an error here: a last line without a line end counts,
    // and an empty file gives an empty password.
    if (in.bad()) {
        password.wipe();
        problem = "cannot read the password file " + path;
        return false;
    }
    // The buffer is full and more follows. /dev/zero ends here after 4095 zero bytes, while a file
    // that stops exactly there is accepted.
    if (text.size() == password_room - 1 && c != '\n' && in.peek() != std::char_traits<char>::eof()) {
        password.wipe();
        problem = "the password file " + path + " holds no password line (over " + std::to_string(password_room - 1) +
                  " bytes without a line end)";
        return false;
    }
    drop_line_end(text);
    return true;
}

bool read_password(console& c, const std::string& prompt, secret_text& password)
{
    password.wipe();
    bool read = false;
    if (c.terminal) {
        c.err << prompt << std::flush;
        read = c.read_hidden ? c.read_hidden(password.text()) : static_cast<bool>(std::getline(c.in, password.text()));
    } else {
        // No prompt without a terminal, so the error stream keeps to a single line on failure. An
        // empty line is a valid empty password; only input that ends at once, like /dev/null,
        // returns false.
        read = static_cast<bool>(std::getline(c.in, password.text()));
    }
    drop_line_end(password.text());
    return read;
}

} // namespace certtool
