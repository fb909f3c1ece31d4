/*
 * Holds a PIN in a fixed buffer and fills it from a file, the terminal or a descriptor. The three
 * sources share read_line, which appends straight into that buffer, and each adds its own checks
 * around it. Once reading has begun, a failure or an empty line leaves the PIN wiped.
 */
#include "token_pin.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrak::pkcs11 {

token_pin::token_pin()
{
    // Best effort: without the privilege the PIN may be swapped out, which is no reason to stop.
    ::mlock(bytes, sizeof(bytes));
}

token_pin::~token_pin()
{
    // Must come before the unlock: an unlocked page could be swapped out with the PIN still in it.
    wipe();
    ::munlock(bytes, sizeof(bytes));
}

void token_pin::wipe()
{
    // Unlike a plain memset, this is not optimized away when the buffer is not read again.
    OPENSSL_cleanse(bytes, sizeof(bytes));
    length = 0;
}

bool token_pin::append(char c)
{
    // No terminating null is stored, so all 256 bytes can be used and readers must go by size().
    if (length >= capacity)
        return false;
    bytes[length++] = c;
    return true;
}

bool token_pin::equals(const token_pin& other) const
{
    return length == other.length && CRYPTO_memcmp(bytes, other.bytes, length) == 0;
}

void token_pin::copy_from(const token_pin& other)
{
    wipe();
    std::memcpy(bytes, other.bytes, other.length);
    length = other.length;
}

namespace {

// Reads up to the first line end from fd into pin; false when a read failed or the PIN is too long.
bool read_line(int fd, token_pin& pin)
{
    pin.wipe();
    for (;;) {
        char c = 0;
        // One byte at a time, so nothing after the line end is taken from the descriptor.
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input also ends the line: "1234" without a newline is accepted. Callers check for
        // an empty PIN.
        if (got <= 0)
            return got == 0;
        if (c == '\n')
            return true;
        if (c == '\r')
            continue;
        if (!pin.append(c)) {
            pin.wipe();
            return false;
        }
    }
}

} // namespace

bool read_pin_file(const std::string& path, token_pin& pin, std::string& problem)
{
    // Not blocking: opening a FIFO for reading would wait for a writer before the check below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        problem = "the PIN file " + path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    // Checks the descriptor already open, not the path, so the file examined is the file read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        problem = "the PIN file " + path + " is no regular file";
        return false;
    }
    // Mode 0640 leaves 040 here and is refused; 0600 leaves 0.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        problem = "the PIN file " + path + " is readable by others; fix it with: chmod 600 " + path;
        return false;
    }
    const bool ok = read_line(fd, pin);
    ::close(fd);
    if (!ok || pin.empty()) {
        pin.wipe();
        problem = "the PIN file " + path + " holds no PIN on its first line";
        return false;
    }
    return true;
}

bool prompt_pin(const std::string& token_label, token_pin& pin)
{
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    termios saved{};
    const bool has_terminal = ::tcgetattr(fd, &saved) == 0;
    if (has_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, this still shows the newline, so later output starts on a fresh line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const std::string prompt = "PIN of token \"" + token_label + "\": ";
    bool ok = has_terminal && ::write(fd, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size());
    ok = ok && read_line(fd, pin) && !pin.empty();
    // Restored on success and failure alike, or the shell would be left without echo.
    if (has_terminal)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    if (!ok)
        pin.wipe();
    return ok;
}

bool read_pin_descriptor(int fd, token_pin& pin)
{
    const bool ok = read_line(fd, pin) && !pin.empty();
    ::close(fd);
    if (!ok)
        pin.wipe();
    return ok;
}

} // namespace veltrak::pkcs11
