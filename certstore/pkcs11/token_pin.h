#pragma once

// A token's PIN in memory that is locked against swapping and wiped when released, and where it
// comes from: a file the user alone can read, the terminal, or a pipe from the control panel.

#include <cstddef>
#include <string>

namespace veltrak::pkcs11 {

class token_pin
{
public:
    token_pin();
    ~token_pin();
    token_pin(const token_pin&) = delete;
    token_pin& operator=(const token_pin&) = delete;

    bool empty() const { return length == 0; }
    const char* data() const { return bytes; }
    std::size_t size() const { return length; }
    void wipe();
    // Appends one character; false when the PIN is too long.
    bool append(char c);
    bool equals(const token_pin& other) const;
    void copy_from(const token_pin& other);

    static constexpr std::size_t capacity = 256;

private:
    char bytes[capacity];
    std::size_t length = 0;
};

// The first line of a file that only its owner (the user) can read; a file open to the group or
// others is refused as key files are. False with `problem` set.
bool read_pin_file(const std::string& path, token_pin& pin, std::string& problem);

// Asks for the PIN on the terminal without echo. False when there is no terminal or no answer.
bool prompt_pin(const std::string& token_label, token_pin& pin);

// Reads one line from a descriptor (the panel's pipe) and closes it. False when nothing came.
bool read_pin_descriptor(int fd, token_pin& pin);

} // namespace veltrak::pkcs11
