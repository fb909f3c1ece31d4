// A live TLS 1.2 session of libssl running our record primitives against `openssl s_server` running
// the GOST engine's: 8 MiB each way, byte for byte, with the records sealed in one pass counted.
#include "gostrecord/record_engine.h"

#include "gost_s_server.h"
#include "test_certs.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
constexpr std::size_t mib = 1024 * 1024;

// The GOST engine as the default, then ours for the record primitives, as the tunnel sets them up.
bool primitives_installed()
{
    static const bool ok = [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        ENGINE* gost = ENGINE_by_id("gost");
        if (!gost || ENGINE_init(gost) != 1 || ENGINE_set_default(gost, ENGINE_METHOD_ALL) != 1)
            return false;
        ENGINE* ours = gostrecord::new_record_engine(gost);
        return ours && gostrecord::make_default(ours);
    }();
    return ok;
}

bytes pattern(std::size_t n, unsigned seed)
{
    bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<unsigned char>(x);
    }
    return b;
}

std::string sha256(const unsigned char* data, std::size_t n)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data, n, md, &len, EVP_get_digestbyname("SHA256"), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

struct ssl_ctx_free
{
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free
{
    void operator()(SSL* s) const { SSL_free(s); }
};

struct live_case
{
    const char* name;
    const char* suite;
};

void PrintTo(const live_case& c, std::ostream* os)
{
    *os << c.name;
}

class FusedLiveSession : public ::testing::TestWithParam<live_case>
{
};

TEST_P(FusedLiveSession, RecordsSealedAndOpenedInOnePassAgreeWithTheEngineByteForByte)
{
    const live_case& c = GetParam();
    ASSERT_TRUE(primitives_installed()) << "the GOST engine or our record engine is missing";
    veltrak::test::gost_s_server server(c.suite);
    const auto& certs = veltrak::test::generated_test_certs();

    std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), c.suite), 1);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), certs.client_gost_pem.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), certs.client_gost_pem.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), certs.ca_gost.c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::unique_ptr<SSL, ssl_free> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << server.errors();
    // The 28147 suite is named LEGACY-... (the older code point) where both sides offer it.
    ASSERT_NE(std::string(SSL_get_cipher_name(ssl.get())).find(c.suite), std::string::npos);

    // Upload first, then download: s_server stops reading while a write of its own blocks.
    const bytes up = pattern(8 * mib, 1), down = pattern(8 * mib, 2);
    const std::uint64_t before = gostrecord::fused_records();
    for (std::size_t at = 0; at < up.size();) {
        const int n = SSL_write(ssl.get(), up.data() + at, static_cast<int>(std::min(up.size() - at, mib)));
        ASSERT_GT(n, 0) << server.errors();
        at += static_cast<std::size_t>(n);
    }
    const std::uint64_t fused = gostrecord::fused_records() - before;
    ASSERT_TRUE(
        veltrak::test::eventually([&] { return server.received_size() >= up.size(); }, std::chrono::seconds(120)))
        << server.received_size() << " of " << up.size() << " bytes arrived; " << server.errors();
    const bytes received = read_file(server.received_file());
    EXPECT_EQ(sha256(received.data(), received.size()), sha256(up.data(), up.size()));

    const std::uint64_t opens_before = gostrecord::fused_opens();
    std::thread feed([&] { server.send(down.data(), down.size()); });
    bytes got(down.size());
    for (std::size_t at = 0; at < got.size();) {
        const int n = SSL_read(ssl.get(), got.data() + at, static_cast<int>(got.size() - at));
        ASSERT_GT(n, 0) << server.errors();
        at += static_cast<std::size_t>(n);
    }
    feed.join();
    const std::uint64_t opened = gostrecord::fused_opens() - opens_before;
    EXPECT_EQ(sha256(got.data(), got.size()), sha256(down.data(), down.size()));
    SSL_shutdown(ssl.get());
    ::close(fd);

    // Full records of 16 KiB; all but the one that pairs the MAC with the cipher sealed in one pass.
    const std::uint64_t records = up.size() / 16384;
    EXPECT_GE(fused, records - 1) << c.name;
    // The server's records are 16 KiB at most; all but the one that pairs opened in one pass.
    EXPECT_GE(opened, down.size() / 16384 - 1) << c.name;
}

const live_case live_cases[] = {
    {"Kuznyechik", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"},
    {"Magma", "GOST2012-MAGMA-MAGMAOMAC"},
    {"Gost28147", "GOST2012-GOST8912-GOST8912"},
};

INSTANTIATE_TEST_SUITE_P(Suites, FusedLiveSession, ::testing::ValuesIn(live_cases),
                         [](const ::testing::TestParamInfo<live_case>& test) { return std::string(test.param.name); });

} // namespace
