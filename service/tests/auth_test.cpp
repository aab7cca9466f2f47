#include "auth.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <set>

namespace tarnvale::service::auth {
namespace {

using namespace std::chrono_literals;

class Auth : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }
};

TEST_F(Auth, PasswordHashesAreArgon2idAtLeastAtTheOwaspMinimum) {
    auto hash = hash_password("correct horse battery staple");
    ASSERT_TRUE(hash) << hash.error();
    std::smatch m;
    const std::string text = hash.value();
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
        ASSERT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
        unsigned char bytes[64];
        size_t length = 0;
        ASSERT_EQ(sodium_base642bin(bytes, sizeof bytes, token.data(), token.size(), nullptr,
                                    &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        EXPECT_EQ(length, 32u);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST_F(Auth, TokenDigestIsHexSha256) {
    EXPECT_EQ(token_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(token_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class Throttle : public ::testing::Test {
  protected:
    using Clock = SignInThrottle::Clock;
    Clock::time_point t0 = Clock::time_point{} + 1000h;
    ThrottlePolicy policy{.per_pair = {3, 1s, 8s},
                          .per_address = {6, 1s, 8s},
                          .per_account = {4, 1s, 2s},
                          .forget_after = 60s,
                          .max_entries = 1000,
                          .max_bytes = 1u << 20};

    // Attempts that are admitted and never succeed.
    static void fail_times(SignInThrottle& throttle, const std::string& who,
                           const std::string& from, int n, Clock::time_point at) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(throttle.admit(who, from, at), 0s) << who << " from " << from << " #" << i;
        }
    }
};

TEST_F(Throttle, DelayStartsAfterTheFreeFailuresAndDoublesUpToTheCeiling) {
    policy.per_address.free_failures = 100;
    policy.per_account.free_failures = 100;
    SignInThrottle throttle(policy);
    auto now = t0;
    fail_times(throttle, "a", "10.0.0.1", 3, now);
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(throttle.admit("a", "10.0.0.1", now), 0s) << "the delay ended, so it is heard";
        waits.push_back(throttle.admit("a", "10.0.0.1", now));
        now += waits.back();
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 8s, 8s}));
}

TEST_F(Throttle, AttemptsStillUnderWayAlreadyCount) {
    // Four guesses sent at once, none answered yet: the fifth is refused.
    SignInThrottle throttle(policy);
    fail_times(throttle, "a", "10.0.0.1", 4, t0);
    EXPECT_EQ(throttle.admit("a", "10.0.0.1", t0), 1s);
}

TEST_F(Throttle, AStrangersFailuresDoNotHoldBackTheOwnerElsewhere) {
    SignInThrottle throttle(policy);
    // The stranger goes on for as long as the delays let it, far past the account's own limit.
    auto now = t0;
    for (int i = 0; i < 40; ++i) {
        now += throttle.admit("owner@example.com", "203.0.113.9", now);
        throttle.admit("owner@example.com", "203.0.113.9", now);
    }
    EXPECT_GT(throttle.admit("owner@example.com", "203.0.113.9", now), 0s);
    EXPECT_EQ(throttle.admit("owner@example.com", "198.51.100.4", now), 0s)
        << "an address that has not failed is heard";
    throttle.record_success("owner@example.com", "198.51.100.4");
}

TEST_F(Throttle, TheAccountCeilingSlowsAddressesThatFailedButNeverForLong) {
    policy.per_pair.free_failures = 2;
    SignInThrottle throttle(policy);
    // Two addresses, two guesses each: within each pair's allowance, over the account's four.
    fail_times(throttle, "a", "10.0.0.1", 2, t0);
    fail_times(throttle, "a", "10.0.0.2", 2, t0);
    fail_times(throttle, "a", "10.0.0.3", 1, t0);
    EXPECT_EQ(throttle.admit("a", "10.0.0.1", t0), 1s) << "held by the account's delay";
    EXPECT_EQ(throttle.admit("a", "10.0.0.4", t0), 0s) << "a fresh address is heard";
    // The ceiling: however many addresses fail, the account's delay stays short.
    EXPECT_EQ(throttle.admit("a", "10.0.0.2", t0 + 2s), 0s);
    EXPECT_EQ(throttle.admit("a", "10.0.0.1", t0 + 2s), policy.per_account.max_delay);
}

TEST_F(Throttle, OneAddressTryingManyAccountsIsHeldBack) {
    SignInThrottle throttle(policy);
    for (int i = 0; i < 7; ++i) fail_times(throttle, "user" + std::to_string(i), "10.0.0.1", 1, t0);
    EXPECT_EQ(throttle.admit("someone-else", "10.0.0.1", t0), 1s);
    EXPECT_EQ(throttle.admit("someone-else", "10.0.0.2", t0), 0s);
}

TEST_F(Throttle, ClientAddressesAreCountedByNetwork) {
    struct Case {
        const char* why;
        const char* first;
        const char* second;
        bool same;
    };
    const Case cases[] = {
        {"one IPv6 /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"neighbouring /64s", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"IPv4 and its mapped form", "192.0.2.7", "::ffff:192.0.2.7", true},
        {"two IPv4 hosts", "192.0.2.7", "192.0.2.8", false},
    };
    for (const Case& c : cases) {
        SignInThrottle throttle(policy);
        fail_times(throttle, "a", c.first, 4, t0);
        EXPECT_EQ(throttle.admit("a", c.second, t0) > 0s, c.same) << c.why;
    }
    EXPECT_EQ(throttle_address("not an address"), std::nullopt);
}

TEST_F(Throttle, SuccessClearsThePairOnly) {
    policy.per_account.free_failures = 100;
    SignInThrottle throttle(policy);
    fail_times(throttle, "a", "10.0.0.1", 3, t0);
    throttle.record_success("a", "10.0.0.1");
    fail_times(throttle, "a", "10.0.0.1", 3, t0);
    EXPECT_EQ(throttle.admit("a", "10.0.0.1", t0), 0s) << "counting starts over after a success";
    // Signing in to an own account between guesses does not clear the address's failures.
    SignInThrottle other(policy);
    for (int i = 0; i < 6; ++i) {
        fail_times(other, "victim" + std::to_string(i), "10.0.0.9", 1, t0);
        fail_times(other, "mine", "10.0.0.9", 1, t0);
        other.record_success("mine", "10.0.0.9");
    }
    EXPECT_GT(other.admit("victim9", "10.0.0.9", t0), 0s);
}

TEST_F(Throttle, AQuietPeriodForgetsEarlierFailures) {
    SignInThrottle throttle(policy);
    fail_times(throttle, "a", "10.0.0.1", 3, t0);
    fail_times(throttle, "a", "10.0.0.1", 3, t0 + 61s);
    EXPECT_EQ(throttle.admit("a", "10.0.0.1", t0 + 61s), 0s);
}

TEST_F(Throttle, AFloodOfOtherNamesNeitherLiftsADelayNorGrowsTheTables) {
    policy.max_entries = 8;
    policy.per_address.free_failures = 1000;
    SignInThrottle throttle(policy);
    fail_times(throttle, "victim", "10.0.0.1", 4, t0);
    ASSERT_EQ(throttle.admit("victim", "10.0.0.1", t0), 1s);
    for (int i = 0; i < 100; ++i) {
        throttle.admit("name" + std::to_string(i), "10.0.1." + std::to_string(i), t0);
    }
    EXPECT_EQ(throttle.admit("victim", "10.0.0.1", t0), 1s);
    EXPECT_LE(throttle.tracked(), 3 * policy.max_entries);
    // Once the flood's counters are stale they make room again.
    EXPECT_EQ(throttle.admit("late", "10.0.2.1", t0 + 61s), 0s);
}

TEST_F(Throttle, TheTablesAreBoundedInBytesToo) {
    policy.max_entries = 1'000'000;
    policy.max_bytes = 10 * SignInThrottle::bytes_per_entry;
    policy.per_address.free_failures = 1000;
    SignInThrottle throttle(policy);
    for (int i = 0; i < 200; ++i) {
        throttle.admit("name" + std::to_string(i), "10.0.1." + std::to_string(i % 250), t0);
    }
    EXPECT_LE(throttle.tracked(), 30u);
}

}  // namespace
}  // namespace tarnvale::service::auth
