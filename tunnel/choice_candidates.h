#pragma once

// The candidates that a failed choice among client certificates lists in its text, taken back apart
// for the control panel. The text holds subjects from the user's store and values from the profile:
// it is read in one pass, without recursion, and only its first `max_text` bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace error_kind {

struct choice_candidate
{
    std::string subject;
    std::string issuer;
    std::string thumbprint;
    std::string valid_to;
};

constexpr std::size_t max_choice_text = 64 * 1024;

// Each "[N) ]CN, issued by X, thumbprint T, valid to D" that follows the start, ": " or "; ".
std::vector<choice_candidate> choice_candidates(std::string_view problem);

} // namespace error_kind
