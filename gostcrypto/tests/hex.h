// Hex helpers for the known-answer tests, and the notation of known_answers.h.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace gostcrypto_test {

inline std::vector<uint8_t> unhex(const std::string& s)
{
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue; // spaces and line breaks as printed in the standards
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t>& v)
{
    return hex(v.data(), v.size());
}

// A message as the tables write it: pieces separated by spaces, "hex*n" for n copies.
inline std::vector<uint8_t> message(const char* text)
{
    std::vector<uint8_t> out;
    const std::string s = text;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(' ', pos);
        if (end == std::string::npos)
            end = s.size();
        const std::string token = s.substr(pos, end - pos);
        const size_t star = token.find('*');
        const std::vector<uint8_t> piece = unhex(token.substr(0, star));
        const size_t copies = star == std::string::npos ? 1 : std::strtoul(token.c_str() + star + 1, nullptr, 10);
        for (size_t i = 0; i < copies; ++i)
            out.insert(out.end(), piece.begin(), piece.end());
        pos = end + 1;
    }
    return out;
}

// expected is the whole output in hex, "...tail" or "head...tail".
inline bool matches(const std::string& expected, const std::string& actual)
{
    const size_t dots = expected.find("...");
    if (dots == std::string::npos)
        return expected == actual;
    const std::string head = expected.substr(0, dots), tail = expected.substr(dots + 3);
    return actual.size() >= head.size() + tail.size() && actual.compare(0, head.size(), head) == 0 &&
           actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace gostcrypto_test
