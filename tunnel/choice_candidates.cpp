/*
 * Splits the text at semicolons and tries to read one candidate from each part. A part is cut at
 * its fixed markers from left to right: subject, issuer, thumbprint, expiry; one that lacks a
 * marker is dropped without affecting the others. The views used while parsing point into the
 * caller's text, and the strings of the result are copies.
 */
#include "choice_candidates.h"

namespace error_kind {

namespace {

constexpr std::string_view issued_by = ", issued by ";
constexpr std::string_view thumbprint_at = ", thumbprint ";
constexpr std::string_view valid_to_at = ", valid to ";

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The subject before ", issued by ": after the last ": " of the part, else after its lead.
bool subject_of(std::string_view before, bool first_part, std::string_view& subject)
{
    const std::size_t colon = before.rfind(':');
    if (colon != std::string_view::npos) {
        // A colon that ends the part or has no blank after it is no lead-in, so the whole part is
        // rejected.
        if (colon + 1 >= before.size() || before[colon + 1] != ' ')
            return false;
        before.remove_prefix(colon + 2);
    } else if (!first_part) {
        // Later parts follow "; " and so begin with the blank; the first part has no such lead.
        if (before.empty() || before.front() != ' ')
            return false;
        before.remove_prefix(1);
    }
    // A numbered list's "N) ".
    std::size_t digits = 0;
    while (digits < before.size() && before[digits] >= '0' && before[digits] <= '9')
        ++digits;
    // For "2) Ann", digits is 1 and three characters go, leaving "Ann"; a name such as "2nd" keeps
    // its digits.
    if (digits > 0 && before.substr(digits, 2) == ") ")
        before.remove_prefix(digits + 2);
    subject = before;
    return true;
}

// One part between semicolons; false when it holds no candidate.
bool candidate_in(std::string_view part, bool first_part, choice_candidate& found)
{
    const std::size_t issuer_at = part.find(issued_by);
    if (issuer_at == std::string_view::npos)
        return false;
    std::string_view subject;
    if (!subject_of(part.substr(0, issuer_at), first_part, subject))
        return false;
    const std::string_view rest = part.substr(issuer_at + issued_by.size());
    // The first ", thumbprint HEX, valid to " after the issuer; each try scans only its own hex run.
    for (std::size_t at = rest.find(thumbprint_at); at != std::string_view::npos;
         at = rest.find(thumbprint_at, at + 1)) {
        const std::size_t hex_from = at + thumbprint_at.size();
        std::size_t hex_to = hex_from;
        while (hex_to < rest.size() && is_hex(rest[hex_to]))
            ++hex_to;
        // An issuer's own text may contain the marker; without hex digits and the expiry marker
        // after it, the search goes on one character further.
        if (hex_to == hex_from || rest.substr(hex_to, valid_to_at.size()) != valid_to_at)
            continue;
        found.subject = subject;
        found.issuer = rest.substr(0, at);
        found.thumbprint = rest.substr(hex_from, hex_to - hex_from);
        found.valid_to = rest.substr(hex_to + valid_to_at.size());
        return true;
    }
    return false;
}

} // namespace

std::vector<choice_candidate> choice_candidates(std::string_view problem)
{
    problem = problem.substr(0, max_choice_text);
    std::vector<choice_candidate> found;
    std::size_t start = 0;
    // start may equal the size, for an empty text or one ending in a semicolon: the last part is
    // then empty and holds no candidate.
    while (start <= problem.size()) {
        std::size_t end = problem.find(';', start);
        if (end == std::string_view::npos)
            end = problem.size();
        choice_candidate candidate;
        if (candidate_in(problem.substr(start, end - start), start == 0, candidate))
            found.push_back(std::move(candidate));
        start = end + 1;
    }
    return found;
}

} // namespace error_kind
