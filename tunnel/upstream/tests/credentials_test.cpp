// Client credentials from the certificate store and the choice of the certificate.
#include "upstream_fixture.h"

#include "platform/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

// No terminal to ask on: the choice cannot fall back to a prompt.
class without_terminal
{
public:
    without_terminal() : saved_stdin(::dup(STDIN_FILENO))
    {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    ~without_terminal()
    {
        ::dup2(saved_stdin, STDIN_FILENO);
        ::close(saved_stdin);
    }

private:
    int saved_stdin;
};

} // namespace

struct no_choice_case
{
    const char* name;
    bool empty_store;         // otherwise: two certificates and nothing names one
    SECURITY_STATUS expected; // credentials that leave the choice to the server's request: an empty
                              // store still reaches a server that asks for no certificate
};

void PrintTo(const no_choice_case& c, std::ostream* os)
{
    *os << c.name;
}

class upstream_no_choice_test : public upstream_test, public ::testing::WithParamInterface<no_choice_case>
{
};

TEST_P(upstream_no_choice_test, without_a_terminal_and_the_next_call_asks_again)
{
    without_terminal no_terminal;
    std::filesystem::path empty =
        std::filesystem::temp_directory_path() / ("veltrak-empty-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty / "MY");
    std::filesystem::create_directories(empty / "ROOT");
    use_store(GetParam().empty_store ? empty.string() : certs().store_two, "");

    CredHandle first{};
    ASSERT_EQ(CreateCredentials(&first), GetParam().expected);
    if (GetParam().expected == SEC_E_OK) {
        const auto left = veltrak::platform::credentials_from_handle(&first);
        ASSERT_TRUE(left);
        EXPECT_EQ(nullptr, left->certificate());
        EXPECT_TRUE(left->choose_by_request());
        FreeCredentialsHandle(&first);
    }

    use_store(certs().store_two, "Veltrak Test Client");
    EXPECT_EQ(CreateCredentials(&creds), SEC_E_OK);
    have_creds = true;
    std::filesystem::remove_all(empty);
}

INSTANTIATE_TEST_SUITE_P(choices, upstream_no_choice_test,
                         ::testing::Values(no_choice_case{"empty_store", true, SEC_E_OK},
                                           no_choice_case{"two_certificates_none_named", false, SEC_E_OK}),
                         [](const ::testing::TestParamInfo<no_choice_case>& test) {
                             return std::string(test.param.name);
                         });
