// The JSON string literal of status event texts: what the control panel parses must be valid JSON
// whatever bytes a server name, an error text or a peer brings.
#include "status_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct json_case
{
    const char* name;
    std::string text;
    std::string literal;
};

} // namespace

TEST(StatusJson, EscapesQuotesControlsAndReplacesInvalidUtf8)
{
    const std::vector<json_case> cases{
        {"plain", "bank.example:443", "\"bank.example:443\""},
        {"quote", "say \"no\"", "\"say \\\"no\\\"\""},
        {"backslash", "C:\\logs", "\"C:\\\\logs\""},
        {"line_end_and_tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"nul_and_other_controls", "a\0b\x1b"s, "\"a\\u0000b\\u001b\""},
        {"del", "a\x7f", "\"a\\u007f\""},
        {"valid_cyrillic_kept", "Банк", "\"Банк\""},
        {"valid_four_byte_kept", "\xF0\x9F\x94\x92", "\"\xF0\x9F\x94\x92\""},
        {"lone_continuation_byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"truncated_sequence_at_end", "a\xD0", "\"a\xEF\xBF\xBD\""},
        {"overlong_slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate_half", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"beyond_unicode", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"latin1_byte", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.literal, json_string(c.text)) << c.name;
}
