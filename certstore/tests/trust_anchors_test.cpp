// The process's trust anchors: read once, looked at cheaply, read again when ROOT changes.

#include "trust_anchors.h"

#include "eventually.h"
#include "per_test_folder.h"
#include "test_certs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

using namespace veltrak::platform;
using veltrak::test::generated_test_certs;

namespace fs = std::filesystem;

namespace {

struct change_case
{
    const char* name;
    std::function<void(const fs::path& root)> change;
    bool anchors_differ; // the generation moves on
};

void PrintTo(const change_case& c, std::ostream* os)
{
    *os << c.name;
}

class trust_anchors_test : public ::testing::TestWithParam<change_case>
{
protected:
    trust_anchors_test() : store(veltrak::test::per_test_folder("veltrak-anchors"))
    {
        fs::copy(generated_test_certs().store, store, fs::copy_options::recursive);
        fs::permissions(store, fs::perms::owner_all);
        setenv("VELTRAK_CERT_STORE", store.c_str(), 1);
    }
    ~trust_anchors_test() override
    {
        std::error_code ignored;
        fs::remove_all(store, ignored);
    }

    // Until the store is built once and then left alone.
    static bool settled()
    {
        return veltrak::test::eventually(
            [] {
                const std::uint64_t reads = trust_store_reads();
                EXPECT_NE(current_trust_anchors().store, nullptr);
                return trust_store_reads() == reads;
            },
            std::chrono::seconds(6), std::chrono::milliseconds(100));
    }

    fs::path root() const { return store / "ROOT"; }
    fs::path store;
};

} // namespace

TEST_F(trust_anchors_test, unchanged_folders_are_not_read_again)
{
    ASSERT_TRUE(settled());
    const trust_anchors first = current_trust_anchors();
    const std::uint64_t reads = trust_store_reads();
    for (int i = 0; i < 3; ++i) {
        const trust_anchors again = current_trust_anchors();
        EXPECT_EQ(again.store.get(), first.store.get());
        EXPECT_EQ(again.generation, first.generation);
        EXPECT_TRUE(again.has_crls);
    }
    EXPECT_EQ(trust_store_reads(), reads);
}

TEST_P(trust_anchors_test, change_is_seen_by_the_next_look)
{
    ASSERT_TRUE(settled());
    const trust_anchors before = current_trust_anchors();

    GetParam().change(root());

    const trust_anchors after = current_trust_anchors();
    EXPECT_EQ(after.generation != before.generation, GetParam().anchors_differ);
}

INSTANTIATE_TEST_SUITE_P(
    changes, trust_anchors_test,
    ::testing::Values(
        change_case{"root_removed", [](const fs::path& root) { fs::remove(root / "ca-gost.crt"); }, true},
        change_case{
            "root_added",
            [](const fs::path& root) { fs::copy_file(generated_test_certs().ca_foreign, root / "foreign.crt"); }, true},
        change_case{"crl_removed", [](const fs::path& root) { fs::remove(root / "ca-gost.crl"); }, true},
        change_case{"root_renamed",
                    [](const fs::path& root) { fs::rename(root / "ca-gost.crt", root / "renamed.crt"); }, false},
        change_case{"root_rewritten_alike",
                    [](const fs::path& root) {
                        fs::copy_file(generated_test_certs().ca_gost, root / "ca-gost.crt",
                                      fs::copy_options::overwrite_existing);
                    },
                    false},
        // A root others can write is trusted by nobody.
        change_case{"root_made_writable_by_others",
                    [](const fs::path& root) {
                        fs::permissions(root / "ca-gost.crt", fs::perms::others_write, fs::perm_options::add);
                    },
                    true}),
    [](const ::testing::TestParamInfo<change_case>& test) { return std::string(test.param.name); });
