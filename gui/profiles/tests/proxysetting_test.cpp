// The form's proxy fields and the profile's proxy value: what the panel writes, the tunnel reads
// back as typed (checked with the tunnel's own parser), and the panel shows it again unchanged.
#include "profiles/proxysetting.h"

#include "proxy_address.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct form_case
{
    const char* name;
    QString address, user, password;
    QString value; // as written to the profile
    std::string host;
    unsigned short port;
};

void PrintTo(const form_case& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyFields : public ::testing::TestWithParam<form_case>
{
};

TEST_P(ProxyFields, TunnelReadsWhatWasTyped)
{
    const form_case& c = GetParam();
    const ProxySetting typed{c.address, c.user, c.password};
    const QString value = typed.toProfileValue();
    EXPECT_EQ(value.toStdString(), c.value.toStdString());

    const std::optional<proxy_address> read = parse_proxy_address(value.toStdString());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->host, c.host);
    EXPECT_EQ(read->port, c.port);
    EXPECT_EQ(read->has_credentials, !c.user.isEmpty() || !c.password.isEmpty());
    EXPECT_EQ(read->user, c.user.toStdString());
    EXPECT_EQ(read->password, c.password.toStdString());

    const ProxySetting shown = ProxySetting::fromProfileValue(value);
    EXPECT_EQ(shown.address.toStdString(),
              c.address.startsWith("http://") ? c.address.mid(7).toStdString() : c.address.toStdString());
    EXPECT_EQ(shown.user.toStdString(), c.user.toStdString());
    EXPECT_EQ(shown.password.toStdString(), c.password.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Form, ProxyFields,
    ::testing::Values(
        form_case{"AddressOnly", "10.0.0.1:3128", "", "", "http://10.0.0.1:3128", "10.0.0.1", 3128},
        form_case{"SchemeTyped", "http://proxy.office:8080", "", "", "http://proxy.office:8080", "proxy.office", 8080},
        form_case{"Credentials", "10.0.0.1:3128", "alice", "s3cret", "http://alice:s3cret@10.0.0.1:3128", "10.0.0.1",
                  3128},
        form_case{"EveryAwkwardCharacter", "proxy:3128", QStringLiteral("CORP\\алиса"), QStringLiteral("p@ss:w%rd /#?"),
                  "http://CORP%5C%D0%B0%D0%BB%D0%B8%D1%81%D0%B0:p%40ss%3Aw%25rd%20%2F%23%3F@proxy:3128", "proxy", 3128},
        form_case{"Ipv6", "[2001:db8::1]:3128", "bob", "x", "http://bob:x@[2001:db8::1]:3128", "2001:db8::1", 3128}),
    [](const ::testing::TestParamInfo<form_case>& test) { return test.param.name; });

TEST(ProxyFields, NoAddressMeansNoKey)
{
    EXPECT_EQ(ProxySetting{}.toProfileValue(), QString());
    EXPECT_EQ((ProxySetting{QString(), "alice", "s3cret"}).toProfileValue(), QString());
    EXPECT_TRUE(ProxySetting::fromProfileValue(QStringLiteral("none")).isEmpty());
    EXPECT_TRUE(ProxySetting::fromProfileValue(QString()).isEmpty());
}

TEST(ProxyFields, AValueOfAnotherFormIsShownWhole)
{
    const ProxySetting shown = ProxySetting::fromProfileValue(QStringLiteral("socks5://10.0.0.1:1080"));
    EXPECT_EQ(shown.address, QStringLiteral("socks5://10.0.0.1:1080"));
    EXPECT_EQ(shown.toProfileValue(), QStringLiteral("socks5://10.0.0.1:1080"));
}

} // namespace
