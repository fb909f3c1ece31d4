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

void drop_line_end(std::string& text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

} // namespace

secret_text::secret_text()
{
    text_.reserve(password_room);
}

secret_text::~secret_text()
{
    wipe();
}

void secret_text::wipe()
{
    if (text_.capacity() > 0)
        OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
}

bool read_password_file(const std::string& path, secret_text& password, std::string& problem)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    password.wipe();
    std::getline(in, password.text());
    drop_line_end(password.text());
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
        read = static_cast<bool>(std::getline(c.in, password.text()));
    }
    drop_line_end(password.text());
    return read;
}

} // namespace certtool
