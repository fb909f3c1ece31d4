/*
 * Reads and writes PKCS#11 URIs. parse_pkcs11_uri checks the scheme, cuts the rest at the question
 * mark and runs both halves through each_attribute, which splits, decodes and checks each pair
 * before a lambda stores it or refuses it. format_pkcs11_uri goes the other way and escapes what
 * the parser would treat as syntax.
 */
#include "pkcs11_uri.h"

#include "clipped_text.h"

#include <cctype>
#include <cstring>
#include <set>

namespace veltrak::pkcs11 {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool percent_decode(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" at the
        // end of the text fails.
        if (i + 2 >= text.size())
            return false;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Splits "a=b<sep>c=d" and hands each decoded pair to `take`; false on a malformed part.
template <class Take, class Once>
bool each_attribute(const std::string& part, char separator, Once once, Take take, std::string& problem)
{
    std::set<std::string> seen;
    std::size_t start = 0;
    // start may equal the size, so an empty part or a trailing separator gives one last empty
    // attribute, which is skipped. That makes a URI without a query valid.
    while (start <= part.size()) {
        std::size_t end = part.find(separator, start);
        if (end == std::string::npos)
            end = part.size();
        const std::string attribute = part.substr(start, end - start);
        start = end + 1;
        if (attribute.empty())
            continue;
        const std::size_t equals = attribute.find('=');
        if (equals == std::string::npos || equals == 0) {
            problem = "\"" + clipped(attribute) + "\" is no name=value attribute";
            return false;
        }
        std::string value;
        // Decoding follows the split, so an escaped separator stays in the value: token=a%3Bb
        // gives "a;b". Only the first = divides, and later ones belong to the value.
        if (!percent_decode(attribute.substr(equals + 1), value)) {
            problem = "\"" + clipped(attribute) + "\" has a broken %-escape";
            return false;
        }
        const std::string name = attribute.substr(0, equals);
        // A consumer of a text value (a file name, a label in C) would end it at a NUL byte; an id is
        // bytes, where zero is as good as any.
        if (name != "id" && value.find('\0') != std::string::npos) {
            problem = "\"" + clipped(attribute) + "\" holds a NUL byte (%00)";
            return false;
        }
        // Checked before take(), so a repeated attribute cannot overwrite the first value.
        if (once(name) && !seen.insert(name).second) {
            problem = "the attribute " + clipped(name) + " is given twice; give it once";
            return false;
        }
        if (!take(name, value, problem))
            return false;
    }
    return true;
}

// The characters ; ? = and % are not in the set, so a label holding them survives a later parse:
// "a;b" is written a%3Bb. The & may stay because the path is not split at it.
bool unreserved(unsigned char c)
{
    return std::isalnum(c) || std::strchr("-._~:[]@!$'()*+,&", c) != nullptr;
}

std::string percent_encode(const std::string& text, bool every_byte)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // An id is raw bytes and is escaped throughout, letters included: the bytes 01 41 become
        // %01%41.
        if (!every_byte && unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

} // namespace

bool is_pkcs11_uri(const std::string& text)
{
    static const char scheme[] = "pkcs11:";
    if (text.size() < sizeof(scheme) - 1)
        return false;
    // sizeof counts the terminating NUL, so the loop compares the seven characters of "pkcs11:".
    for (std::size_t i = 0; i + 1 < sizeof(scheme); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i])
            return false;
    return true;
}

bool parse_pkcs11_uri(const std::string& text, pkcs11_uri& uri, std::string& problem)
{
    // Cleared first, so nothing from an earlier parse remains; after a failure, attributes read
    // before the bad one may be set.
    uri = pkcs11_uri{};
    if (!is_pkcs11_uri(text)) {
        problem = "a PKCS#11 URI starts with pkcs11:";
        return false;
    }
    const std::string rest = text.substr(7);
    const std::size_t question = rest.find('?');
    // Without a question mark the position is npos and substr takes the whole rest as the path.
    const std::string path = rest.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : rest.substr(question + 1);

    // Path attributes the tunnel does not use (manufacturer, serial, type...) narrow nothing here
    // and are accepted, as RFC 7512 asks of consumers.
    // RFC 7512: a path attribute appears once; so do the query attributes it defines (a vendor's may repeat).
    const bool path_ok = each_attribute(
        path, ';', [](const std::string&) { return true; },
        [&uri](const std::string& name, const std::string& value, std::string&) {
            if (name == "token")
                uri.token = value;
            else if (name == "object")
                uri.object = value;
            else if (name == "id")
                uri.id = value;
            return true;
        },
        problem);
    if (!path_ok)
        return false;
    const bool query_ok = each_attribute(
        query, '&',
        [](const std::string& name) {
            return name == "pin-source" || name == "pin-value" || name == "module-name" || name == "module-path";
        },
        [&uri](const std::string& name, const std::string& value, std::string& why) {
            if (name == "pin-source") {
                // RFC 7512 leaves the form open; a file: URI or a plain absolute path are taken.
                std::string file = value;
                if (file.compare(0, 7, "file://") == 0)
                    file = file.substr(7);
                else if (file.compare(0, 5, "file:") == 0)
                    file = file.substr(5);
                if (file.empty() || file[0] != '/') {
                    why = "pin-source must be file: with an absolute path";
                    return false;
                }
                uri.pin_source = file;
            } else if (name == "module-path") {
                if (value.empty() || value[0] != '/') {
                    why = "module-path must be an absolute path";
                    return false;
                }
                uri.module_path = value;
            } else if (name == "pin-value") {
                why = "a PIN in the URI (pin-value) is refused: it would sit in the profile in clear; use "
                      "pin-source=file: with a file readable by you alone";
                return false;
            }
            // Other query attributes, module-name among them, are accepted without effect.
            return true;
        },
        problem);
    if (!query_ok)
        return false;
    return true;
}

std::string format_pkcs11_uri(const std::string& token, const std::string& object, const std::string& id)
{
    // The token is written even when empty, which parses back as any token. "Bank Token" with the
    // id bytes 01 02 gives pkcs11:token=Bank%20Token;id=%01%02.
    std::string uri = "pkcs11:token=" + percent_encode(token, false);
    if (!object.empty())
        uri += ";object=" + percent_encode(object, false);
    if (!id.empty())
        uri += ";id=" + percent_encode(id, true);
    return uri;
}

} // namespace veltrak::pkcs11
