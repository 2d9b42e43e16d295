// A host whose OpenSSL configuration offers no SHA-256 (here: only the null
// provider loaded, which keeps the default one from loading): digests fail
// as memory exhaustion does, and an export that needs one returns NULL
// instead of ending the process. Its own program, since the provider choice
// holds for the whole process.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <new>

#include "crypto/digest.hpp"
#include "krovel_sdk.h"
#include "support/client_handle.hpp"

namespace {

class WithoutDigestProvider : public ::testing::Environment {
public:
    void SetUp() override {
        provider_ = OSSL_PROVIDER_load(nullptr, "null");
        ASSERT_NE(provider_, nullptr);
    }
    void TearDown() override { OSSL_PROVIDER_unload(provider_); }

private:
    OSSL_PROVIDER* provider_ = nullptr;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WithoutDigestProvider);

TEST(DigestWithoutProvider, FailsAsMemoryExhaustionEveryTime) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(krovel::crypto::sha256_prefixed(std::string_view("content")), std::bad_alloc);
    }
}

TEST(DigestWithoutProvider, ExportReturnsNullInsteadOfEndingTheProcess) {
    // Nothing listens here: the content is digested before any request.
    krovel::testing::Handle h = krovel::testing::make_client(R"({"base_url":"http://127.0.0.1:9"})");
    const char* argument =
        R"({"content_b64":"aGVsbG8=","request":{"workload":{"application":"a"},"resource":{"kind":"k"}}})";
    EXPECT_EQ(krovel_sdk_generate_cid_binding(h.get(), argument), nullptr);
}

}  // namespace
