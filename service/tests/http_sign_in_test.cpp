// Sign-in under attack, through the real binary: what the throttle keeps, who it holds back,
// and what the timing of a failure tells.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
    // Asked at once: the stranger's delay is a second or two, and the owner's sign-in hashes a
    // password, which on a busy machine can take longer than that.
    const auto stranger_right = service.post_from(
        "127.0.0.2", "/api/auth/token", {{"email", "owner@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(stranger_right.status, 429) << "the stranger's delay stands, whatever it sends";
    const auto owner = service.post_from(
        "127.0.0.1", "/api/auth/token", {{"email", "owner@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(owner.status, 200) << owner.body;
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

// Behind a trusted proxy each client is counted under the address the proxy saw; without the flag
// the header is the client's own text, and changing it gains nothing.
TEST(SignInHttp, ClientsBehindATrustedProxyAreCountedByTheAddressItForwards) {
    auto guess = [](const ServiceProcess& service, const std::string& forwarded, int i) {
        return service
            .post("/api/auth/token",
                  {{"email", "owner@example.com"}, {"password", "guess-" + std::to_string(i)}},
                  {{"X-Forwarded-For", forwarded}})
            .status;
    };
    ServiceProcess proxied({"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1"});
    register_account(proxied, "owner@example.com");
    long stranger = 0;
    for (int i = 0; i < 8; ++i) stranger = guess(proxied, "10.9.9.9, 203.0.113.9", i);
    EXPECT_EQ(stranger, 429);
    const auto owner =
        proxied.post("/api/auth/token", {{"email", "owner@example.com"}, {"password", "12345678"}},
                     {{"X-Forwarded-For", "198.51.100.4"}});
    EXPECT_EQ(owner.status, 200) << "another client behind the same proxy is heard";

    ServiceProcess direct;
    register_account(direct, "owner@example.com");
    long rotating = 0;
    for (int i = 0; i < 8; ++i) rotating = guess(direct, "203.0.113." + std::to_string(i), i);
    EXPECT_EQ(rotating, 429) << "a client cannot pick the address it is counted under";
}

// Time of one refused sign-in, in microseconds.
double sign_in_micros(const ServiceProcess& service, const std::string& from,
                      const std::string& email) {
    const auto start = Clock::now();
    const auto reply = service.post_from(from, "/api/auth/token",
                                         {{"email", email}, {"password", "wrong-password"}});
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    EXPECT_EQ(reply.status, 401) << reply.body;
    return micros;
}

TEST(SignInHttp, UnknownAddressesTakeAsLongAsWrongPasswords) {
    ServiceProcess service;
    register_account(service, "known@example.com");
    // Each round times the two back to back, in turns, so that a burst of load on the machine
    // falls on both sides of the round's ratio; each round comes from an address of its own,
    // which the throttle has not yet heard from.
    std::vector<double> ratios;
    std::string rounds;
    for (int round = 0; round < 7; ++round) {
        const std::string from = "127.0.0." + std::to_string(10 + round);
        const std::string stranger = "unknown" + std::to_string(round) + "@example.com";
        double known = 0, unknown = 0;
        if (round % 2 == 0) {
            known = sign_in_micros(service, from, "known@example.com");
            unknown = sign_in_micros(service, from, stranger);
        } else {
            unknown = sign_in_micros(service, from, stranger);
            known = sign_in_micros(service, from, "known@example.com");
        }
        ratios.push_back(unknown / known);
        rounds +=
            " " + std::to_string(std::lround(unknown)) + "/" + std::to_string(std::lround(known));
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    RecordProperty("unknown_to_known_ratio", std::to_string(ratio));
    EXPECT_GT(ratio, 0.5) << "unknown/known us per round:" << rounds;
    EXPECT_LT(ratio, 2.0) << "unknown/known us per round:" << rounds;
}

}  // namespace
}  // namespace tarnvale::service::testing
