// Sign-in under attack, through the real binary: what the throttle keeps, who it holds back,
// and what the timing of a failure tells.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using Clock = std::chrono::steady_clock;

void register_account(const ServiceProcess& service, const std::string& email) {
    const auto reply = service.post("/api/register", {{"email", email}, {"password", "12345678"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
}

TEST(SignInHttp, ABurstOfLongDistinctAddressesLeavesNothingBehind) {
    ServiceProcess service;
    // Texts of 100 KiB that no account can have: before the check they were kept as keys.
    constexpr int attempts = 600;
    constexpr std::size_t length = 100 * 1024;
    const std::string filler(length, 'x');
    const std::size_t before = service.resident_bytes();
    for (int i = 0; i < attempts; ++i) {
        const auto reply = service.post(
            "/api/auth/token",
            {{"email", std::to_string(i) + filler + "@example.com"}, {"password", "12345678"}});
        ASSERT_EQ(reply.status, 401) << reply.body;
    }
    const std::size_t after = service.resident_bytes();
    const std::size_t sent = attempts * length;
    const std::size_t grown = after > before ? after - before : 0;
    RecordProperty("grown_bytes", std::to_string(grown));
    EXPECT_LT(grown, sent / 8) << "grew " << grown << " bytes for " << sent << " bytes sent";
}

TEST(SignInHttp, AStrangersGuessesDoNotLockTheOwnerOutFromElsewhere) {
    ServiceProcess service;
    register_account(service, "owner@example.com");
    std::vector<long> stranger;
    for (int i = 0; i < 8; ++i) {
        stranger.push_back(service
                               .post_from("127.0.0.2", "/api/auth/token",
                                          {{"email", "owner@example.com"},
                                           {"password", "guess-" + std::to_string(i)}})
                               .status);
    }
    EXPECT_EQ(stranger.back(), 429) << "the stranger is held back";
    const auto owner = service.post_from(
        "127.0.0.1", "/api/auth/token", {{"email", "owner@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(owner.status, 200) << owner.body;
    const auto stranger_right = service.post_from(
        "127.0.0.2", "/api/auth/token", {{"email", "owner@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(stranger_right.status, 429) << "the stranger's delay stands, whatever it sends";
}

TEST(SignInHttp, OneAddressTryingManyAccountsIsHeldBack) {
    ServiceProcess service;
    long last = 0;
    for (int i = 0; i < 60 && last != 429; ++i) {
        last = service
                   .post_from("127.0.0.3", "/api/auth/token",
                              {{"email", "nobody" + std::to_string(i) + "@example.com"},
                               {"password", "12345678"}})
                   .status;
    }
    EXPECT_EQ(last, 429);
    const auto elsewhere =
        service.post_from("127.0.0.4", "/api/auth/token",
                          {{"email", "nobody0@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(elsewhere.status, 401) << "another address is heard";
}

// Median time of a sign-in, in microseconds.
double median_sign_in(const ServiceProcess& service, const std::string& from,
                      const std::vector<std::string>& emails) {
    std::vector<double> times;
    for (const auto& email : emails) {
        const auto start = Clock::now();
        const auto reply = service.post_from(from, "/api/auth/token",
                                             {{"email", email}, {"password", "wrong-password"}});
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        EXPECT_EQ(reply.status, 401) << reply.body;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

TEST(SignInHttp, UnknownAddressesTakeAsLongAsWrongPasswords) {
    ServiceProcess service;
    register_account(service, "known@example.com");
    std::vector<double> known, unknown;
    for (int round = 0; round < 3; ++round) {
        known.push_back(median_sign_in(service, "127.0.0.5", {"known@example.com"}));
        unknown.push_back(median_sign_in(service, "127.0.0.6",
                                         {"unknown" + std::to_string(round) + "@example.com"}));
    }
    std::sort(known.begin(), known.end());
    std::sort(unknown.begin(), unknown.end());
    const double ratio = unknown[1] / known[1];
    RecordProperty("unknown_to_known_ratio", std::to_string(ratio));
    EXPECT_GT(ratio, 0.5) << "unknown " << unknown[1] << " us, known " << known[1] << " us";
    EXPECT_LT(ratio, 2.0) << "unknown " << unknown[1] << " us, known " << known[1] << " us";
}

}  // namespace
}  // namespace tarnvale::service::testing
