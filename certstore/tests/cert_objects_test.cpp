// The CryptoAPI view of certificates: each certificate described as itself, once per X509 object.

#include "cert_objects.h"

#include "test_certs.h"

#include <gtest/gtest.h>

#include <string>

using namespace veltrak::platform;
using veltrak::test::generated_test_certs;

namespace {

x509_ptr read_pem(const std::string& path)
{
    return x509_ptr(veltrak::test::read_pem_certificate(path));
}

// The subject encoded afresh from the X509 object, as the reference for what the context
// describes. i2d_X509_NAME allocates the buffer because der starts null, so it has to be freed
// here.
std::string subject_of(PCCERT_CONTEXT context)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(cert_from_context(context)->x509), &der);
    std::string text(reinterpret_cast<char*>(der), length > 0 ? static_cast<std::size_t>(length) : 0);
    OPENSSL_free(der);
    return text;
}

std::string described_subject(PCCERT_CONTEXT context)
{
    const CERT_NAME_BLOB& subject = context->pCertInfo->Subject;
    return std::string(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
}

TEST(cert_objects, the_objects_of_one_certificate_share_its_description)
{
    x509_ptr root = read_pem(generated_test_certs().ca_gost);
    ASSERT_TRUE(root);
    X509* same = root.get();
    // Each x509_ptr gives up one reference when destroyed. This extra one belongs to the second
    // x509_ptr below, so both stores work on the same X509 object.
    X509_up_ref(same);
    cert_store* first = new_memory_store("first");
    cert_store* second = new_memory_store("second");
    const cert_object* a = store_add(first, std::move(root));
    const cert_object* b = store_add(second, x509_ptr(same));
    // Compares the pointers, not the bytes: the encoding must be shared, not merely equal.
    EXPECT_EQ(a->context.pbCertEncoded, b->context.pbCertEncoded);
    EXPECT_EQ(described_subject(&a->context), subject_of(&a->context));
    // The shared description must not blur which store each context belongs to.
    EXPECT_NE(a->context.hCertStore, b->context.hCertStore);
    store_release(first);
    EXPECT_EQ(described_subject(&b->context), subject_of(&b->context)); // outlives the first store
    store_release(second);
}

// Each certificate is parsed, described and freed before the next: an X509 object freed while its
// description is still remembered must not hand that description to the next object at its address.
TEST(cert_objects, certificates_freed_in_turn_keep_their_own_descriptions)
{
    const auto& certs = generated_test_certs();
    const std::string files[] = {certs.ca_gost, certs.ca_foreign, certs.ca_rsa, certs.client_gost_pem,
                                 certs.client_foreign_pem};
    // Several rounds give the allocator more chances to reuse an address. Neighbouring files
    // differ, also from the last back to the first, so a stale description would show up as a
    // mismatch.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            x509_ptr cert = read_pem(file);
            ASSERT_TRUE(cert);
            cert_store* store = new_memory_store("one");
            const cert_object* object = store_add(store, std::move(cert));
            unsigned char* der = nullptr;
            const int length = i2d_X509(object->x509, &der);
            // Stops before a negative length could become a huge string size below.
            ASSERT_GT(length, 0);
            // Compares contents this time, against a fresh encoding of the object.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length),
                      std::string(reinterpret_cast<const char*>(object->context.pbCertEncoded),
                                  object->context.cbCertEncoded));
            OPENSSL_free(der);
            // The subject is checked apart from the encoded bytes, as it is reached through
            // pCertInfo and could be stale on its own.
            EXPECT_EQ(described_subject(&object->context), subject_of(&object->context));
            store_release(store);
        }
    }
}

} // namespace
