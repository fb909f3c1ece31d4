// The kind of a failed choice among client certificates, taken from its text: the candidates the
// panel lists, whatever the subjects in the user's store or the profile's value hold, and however long.
#include "choice_candidates.h"
#include "error_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One text to classify, with the expected outcome. Empty subjects mean that the candidates are not
// compared, not that none are expected: the row with a megabyte of candidates is ambiguous yet
// lists none.
struct classifier_case
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string problem;
    const char* kind;
    std::vector<std::string> subjects; // of the candidates, in order
};

// Issuer and expiry are fixed because the test body compares them with the same literals; a change
// here needs the same change there.
std::string candidate(const std::string& subject, const std::string& thumbprint)
{
    return subject + ", issued by Veltrak Test CA, thumbprint " + thumbprint + ", valid to 2027-01-01";
}

// The openings of the two list forms. They are built at start-up, so they stand above the
// instantiation whose cases() reads them.
const std::string several_fit = "The server accepts 2 of your client certificates; choose one with the profile key "
                                "client-cert (its thumbprint) or the control panel's certificate picker:";
const std::string named = "client-cert \"Client\" names 2 certificates; give the thumbprint of one:";

std::vector<classifier_case> cases()
{
    // In the comma row the subject holds the same ", " that separates the fields. In the row
    // without a thumbprint, "xyz" is not hexadecimal, so only B is left as a candidate and the
    // expected kind is "other".
    return {
        {"numbered_list_of_a_request", several_fit + " 1) " + candidate("A", "0A1B") + "; 2) " + candidate("B", "FF"),
         "client_cert_ambiguous", {"A", "B"}},
        {"list_of_a_profile_value", named + " " + candidate("A", "01") + "; " + candidate("B", "02"),
         "client_cert_ambiguous", {"A", "B"}},
        {"comma_in_a_subject", named + " " + candidate("Ivanov, Ivan", "01") + "; " + candidate("B", "02"),
         "client_cert_ambiguous", {"Ivanov, Ivan", "B"}},
        {"no_thumbprint_is_no_candidate", named + " A, issued by CA, thumbprint xyz, valid to 2027; " +
                                              candidate("B", "02"),
         "other", {}},
        {"names_nothing", "client-cert \"x\" names no certificate with a private key in MY", "no_client_cert", {}},
        // Texts that took the tunnel down when read with a recursive matcher.
        {"value_of_60000_characters",
         "client-cert \"" + std::string(60000, 'x') + "\" names no certificate with a private key in MY",
         "no_client_cert", {}},
        {"subjects_of_100000_characters",
         named + " " + candidate(std::string(100000, 's'), "01") + "; " + candidate(std::string(100000, 't'), "02"),
         "other", {}},
        {"a_megabyte_of_separators", std::string(1 << 20, ';'), "other", {}},
        {"a_megabyte_of_candidates", [] {
             // Whole items are appended until the text reaches 1 MiB, so it ends just after a
             // complete one.
             std::string text = named;
             while (text.size() < (1u << 20))
                 text += " A, issued by B, thumbprint 0, valid to x;";
             return text;
         }(),
         "client_cert_ambiguous", {}},
        {"a_megabyte_of_almost_candidates", [] {
             // Each repeat starts like a candidate, but "valid" is not followed by "to" and a
             // date, so a matcher can begin many times without completing one.
             std::string text = named;
             while (text.size() < (1u << 20))
                 text += " A, issued by B, thumbprint 0, thumbprint 1, valid";
             return text;
         }(),
         "other", {}},
    };
}

class FailureClassifier : public ::testing::TestWithParam<classifier_case>
{
};

TEST_P(FailureClassifier, NamesTheKindAndTheCandidates)
{
    const classifier_case& row = GetParam();
    const error_kind::failure why = error_kind::of_client_cert_choice(row.problem);
    EXPECT_EQ(row.kind, why.kind());
    if (row.subjects.empty())
        return;
    const auto found = error_kind::choice_candidates(row.problem);
    // A mismatch must stop the test here, because the loop indexes both lists up to found's size.
    ASSERT_EQ(row.subjects.size(), found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(row.subjects[i], found[i].subject);
        EXPECT_EQ("Veltrak Test CA", found[i].issuer);
        EXPECT_EQ("2027-01-01", found[i].valid_to);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, FailureClassifier, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<classifier_case>& test) { return std::string(test.param.name); });

// Only the start of a text is read: a candidate beyond it is not taken.
TEST(FailureClassifierBound, ReadsOnlyTheStartOfAText)
{
    // The padding alone is max_choice_text long, so both candidates start past the limit whatever
    // the length of the opening.
    const std::string far = named + " " + std::string(error_kind::max_choice_text, ' ') + candidate("A", "01") +
                            "; " + candidate("B", "02");
    EXPECT_TRUE(error_kind::choice_candidates(far).empty());
}

} // namespace
