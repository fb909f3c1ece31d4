#pragma once

// The password of a PKCS#12 or encrypted PEM file: never printed or logged, wiped when dropped.

#include "console.h"

#include <string>

namespace certtool {

class secret_text
{
public:
    secret_text();
    ~secret_text();
    secret_text(const secret_text&) = delete;
    secret_text& operator=(const secret_text&) = delete;

    std::string& text() { return content; }
    const char* c_str() const { return content.c_str(); }
    void wipe();

private:
    std::string content;
};

// The first line of the file (without its line end). False with a message in `problem`.
bool read_password_file(const std::string& path, secret_text& password, std::string& problem);
// From the terminal without echo, or the first line of standard input when that is no terminal.
bool read_password(console& c, const std::string& prompt, secret_text& password);

} // namespace certtool
