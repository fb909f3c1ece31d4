#pragma once

// A test with the generated GOST client certificate and credentials made from it; the store
// variable points at the generated store, so the layer finds the same certificate.
#include "sspi_test_client.h"
#include "test_certs.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrak::test {

class client_credentials_fixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        certs = &generated_test_certs();
        setenv("VELTRAK_CERT_STORE", certs->store.c_str(), 1);
        client_cert = load_client_certificate(certs->client_gost_pem);
        ASSERT_NE(nullptr, client_cert);
        ASSERT_EQ(SEC_E_OK, acquire_client_credentials(client_cert, credentials));
    }
    void TearDown() override
    {
        FreeCredentialsHandle(&credentials);
        CertFreeCertificateContext(client_cert);
    }

    const test_certs* certs = nullptr;
    PCCERT_CONTEXT client_cert = nullptr;
    CredHandle credentials{};
};

} // namespace veltrak::test
