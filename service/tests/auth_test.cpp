/*
 * Checks the password hashing and session tokens against outside yardsticks: the Argon2id text
 * format, libsodium's own base64 decoder and published SHA-256 values.
 */
#include "accounts/auth.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <set>

namespace tarnvale::service::auth {
namespace {

using namespace std::chrono_literals;

class Auth : public ::testing::Test {
  protected:
    // Runs once before the suite's first test, since the functions under test need the library
    // initialised.
    static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }
};

TEST_F(Auth, PasswordHashesAreArgon2idAtLeastAtTheOwaspMinimum) {
    auto hash = hash_password("correct horse battery staple");
    ASSERT_TRUE(hash) << hash.error();
    std::smatch m;
    const std::string text = hash.value();
    // An ASSERT because the groups are read below. m points into text, so text must be a named
    // string that outlives it.
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex(R"(^\$argon2id\$v=19\$m=(\d+),t=(\d+),p=\d+\$)")))
        << text;
    EXPECT_GE(std::stol(m[1]), 19 * 1024) << "memory in KiB";
    EXPECT_GE(std::stol(m[2]), 2) << "passes";
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
}

TEST_F(Auth, VerifyAcceptsOnlyTheSamePassword) {
    auto hash = hash_password("s3cret-pass");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(verify_password(hash.value(), "s3cret-pass"));
    EXPECT_FALSE(verify_password(hash.value(), "s3cret-pasS"));
    EXPECT_FALSE(verify_password(hash.value(), "s3cret-pass "));
    EXPECT_FALSE(verify_password(hash.value(), ""));
    // The stored hash is the broken part here: empty, malformed or far too long, it must give
    // false and not an error.
    EXPECT_FALSE(verify_password("", "s3cret-pass"));
    EXPECT_FALSE(verify_password("not a hash", "s3cret-pass"));
    EXPECT_FALSE(verify_password(std::string(1000, '$'), "s3cret-pass"));

    auto again = hash_password("s3cret-pass");
    ASSERT_TRUE(again);
    EXPECT_NE(again.value(), hash.value()) << "each hash has its own salt";
    EXPECT_TRUE(verify_password(again.value(), "s3cret-pass"));
}

TEST_F(Auth, TokensAre32RandomBytesInBase64Url) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string token = new_token();
        // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 characters without padding.
        ASSERT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
        // Larger than the 32 bytes expected, so a longer token would show up in length.
        unsigned char bytes[64];
        size_t length = 0;
        ASSERT_EQ(sodium_base642bin(bytes, sizeof bytes, token.data(), token.size(), nullptr,
                                    &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        EXPECT_EQ(length, 32u);
        seen.insert(token);
    }
    // A set drops duplicates, so 500 entries mean that no token was repeated.
    EXPECT_EQ(seen.size(), 500u);
}

TEST_F(Auth, TokenDigestIsHexSha256) {
    // Sessions are looked up by this digest, so changing its form would orphan those already
    // stored.
    EXPECT_EQ(token_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(token_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tarnvale::service::auth
