// RFC 7512 URIs as profiles name token keys: attributes, %-decoding, the PIN's source, refusals.

#include "pkcs11/pkcs11_uri.h"

#include <gtest/gtest.h>

using namespace veltrak::pkcs11;

namespace {

// One accepted URI with the fields the parser must fill from it. An attribute the text leaves out
// is expected as an empty string. `name` becomes part of the test's name, so it has to be unique
// in the table and made of letters, digits and underscores.
struct uri_case
{
    const char* name;
    const char* text;
    const char* token;
    const char* object;
    // A std::string, unlike its neighbours, because an id is raw bytes and may hold a zero.
    // Written with an explicit length, "\x00\x01" keeps both bytes; as a C string it would compare
    // as empty.
    std::string id;
    const char* pin_source;
};

class parsed_uri : public ::testing::TestWithParam<uri_case>
{
};

TEST_P(parsed_uri, yields_its_attributes)
{
    const uri_case& c = GetParam();
    pkcs11_uri uri;
    std::string problem;
    // ASSERT rather than EXPECT: after a refusal the fields mean nothing, and the parser's own
    // reason is the useful output.
    ASSERT_TRUE(parse_pkcs11_uri(c.text, uri, problem)) << problem;
    EXPECT_EQ(uri.token, c.token);
    EXPECT_EQ(uri.object, c.object);
    EXPECT_EQ(uri.id, c.id);
    EXPECT_EQ(uri.pin_source, c.pin_source);
}

INSTANTIATE_TEST_SUITE_P(
    uris, parsed_uri,
    ::testing::Values(
        uri_case{"token_and_object", "pkcs11:token=Bank%20Token;object=My%20Key", "Bank Token", "My Key", "", ""},
        uri_case{"id_bytes", "pkcs11:token=T;id=%01%A0%ff", "T", "", std::string("\x01\xa0\xff", 3), ""},
        uri_case{"id_with_a_zero_byte", "pkcs11:token=T;id=%00%01", "T", "", std::string("\x00\x01", 2), ""},
        uri_case{"scheme_in_capitals", "PKCS11:object=K", "", "K", "", ""},
        uri_case{"pin_source_file_uri", "pkcs11:object=K?pin-source=file:/home/u/pin", "", "K", "", "/home/u/pin"},
        uri_case{"pin_source_file_slashes", "pkcs11:object=K?pin-source=file:///run/pin%20file", "", "K", "",
                 "/run/pin file"},
        uri_case{"pin_source_plain_path", "pkcs11:object=K?pin-source=/etc/pin", "", "K", "", "/etc/pin"},
        uri_case{"other_attributes_ignored", "pkcs11:manufacturer=SoftHSM;token=T;type=private;object=K", "T", "K", "",
                 ""},
        uri_case{"semicolon_in_label", "pkcs11:token=a%3Bb;object=c%3Dd", "a;b", "c=d", "", ""},
        uri_case{"token_only", "pkcs11:token=T", "T", "", "", ""},
        uri_case{"vendor_query_attribute_repeats", "pkcs11:token=T?x-hint=a&x-hint=b", "T", "", "", ""}),
    [](const ::testing::TestParamInfo<uri_case>& test) { return std::string(test.param.name); });

// One URI the parser must turn down. `says` is only a fragment of the expected message, so the
// wording around it may change without breaking the test.
struct refused_case
{
    const char* name;
    const char* text;
    const char* says;
};

class refused_uri : public ::testing::TestWithParam<refused_case>
{
};

TEST_P(refused_uri, says_why)
{
    pkcs11_uri uri;
    std::string problem;
    EXPECT_FALSE(parse_pkcs11_uri(GetParam().text, uri, problem));
    EXPECT_NE(problem.find(GetParam().says), std::string::npos) << problem;
}

// A NUL is refused in text and paths because C calls stop there: /run/pin.ok%00.x would open
// /run/pin.ok. The id cases above accept %00, since an id is passed with its length. The repeats
// include serial, which has no field in the accepted table, so the check covers more than the
// attributes compared there.
INSTANTIATE_TEST_SUITE_P(
    uris, refused_uri,
    ::testing::Values(refused_case{"broken_escape", "pkcs11:token=a%2", "broken %-escape"},
                      refused_case{"bad_hex", "pkcs11:token=a%zz", "broken %-escape"},
                      refused_case{"no_value", "pkcs11:token", "no name=value"},
                      refused_case{"relative_pin_file", "pkcs11:object=K?pin-source=file:pin", "absolute path"},
                      refused_case{"pin_in_uri", "pkcs11:object=K?pin-value=1234", "pin-value"},
                      refused_case{"other_scheme", "pkcs12:object=K", "starts with pkcs11:"},
                      refused_case{"nul_in_pin_source", "pkcs11:object=K?pin-source=file:/run/pin.ok%00.x",
                                   "holds a NUL byte (%00)"},
                      refused_case{"nul_in_token", "pkcs11:token=veltrak-test%00evil", "holds a NUL byte (%00)"},
                      refused_case{"nul_in_object", "pkcs11:token=T;object=Key%00x", "holds a NUL byte (%00)"},
                      refused_case{"nul_in_module_path", "pkcs11:token=T?module-path=/lib/a.so%00.x",
                                   "holds a NUL byte (%00)"},
                      refused_case{"token_twice", "pkcs11:token=a;token=b", "token is given twice"},
                      refused_case{"object_twice", "pkcs11:object=a;token=T;object=b", "object is given twice"},
                      refused_case{"unused_path_attribute_twice", "pkcs11:serial=1;serial=2", "serial is given twice"},
                      refused_case{"pin_source_twice", "pkcs11:object=K?pin-source=/a&pin-source=/b",
                                   "pin-source is given twice"},
                      refused_case{"module_path_twice", "pkcs11:object=K?module-path=/a.so&module-path=/b.so",
                                   "module-path is given twice"},
                      refused_case{"relative_module_path", "pkcs11:object=K?module-path=./mod.so",
                                   "module-path must be an absolute path"}),
    [](const ::testing::TestParamInfo<refused_case>& test) { return std::string(test.param.name); });

// The formatter's output has to be readable by the parser: find_key prints such URIs when several
// keys match, for the user to choose from.
TEST(format_pkcs11_uri, round_trips_labels_and_id)
{
    const std::string id("\x00\x10\xfe", 3);
    const std::string text = format_pkcs11_uri("Bank Token;1", "Key=A", id);
    // Space, ; and = inside labels must come out as %20, %3B and %3D, or the parser would split
    // the label at them. The hex digits are written in capitals, while the parser also takes small
    // ones, as the id_bytes case shows.
    EXPECT_EQ(text, "pkcs11:token=Bank%20Token%3B1;object=Key%3DA;id=%00%10%FE");
    pkcs11_uri uri;
    std::string problem;
    ASSERT_TRUE(parse_pkcs11_uri(text, uri, problem)) << problem;
    EXPECT_EQ(uri.token, "Bank Token;1");
    EXPECT_EQ(uri.object, "Key=A");
    EXPECT_EQ(uri.id, id);
}

} // namespace
