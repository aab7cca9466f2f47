// Sign-in throttling behind nginx, with each attempt answered by another instance: a client gets
// no more tries than one instance gives it, and it is known by the address nginx saw, whatever it
// claims itself, from outside or from the proxy's own trusted address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

const std::string owner = "owner@example.com";

struct Answer {
    long status = 0;
    std::string retry_after;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    out << answer.status;
    if (!answer.retry_after.empty()) out << " (wait " << answer.retry_after << " s)";
    return out;
}

Answer sign_in(const std::string& origin, const std::string& from, Headers headers,
               const std::string& account, const std::string& password) {
    headers.emplace_back("content-type", "application/json");
    const auto reply = http_request(
        "POST", origin + "/api/auth/token",
        nlohmann::json{{"email", account}, {"password", password}}.dump(), headers, from);
    return {reply.status, reply.header("retry-after")};
}

Answer guess(const std::string& origin, const std::string& from, Headers headers = {},
             const std::string& account = owner) {
    return sign_in(origin, from, std::move(headers), account, "wrong-password");
}

// The same wrong password from `from` until the third refusal, each wait before it sat out before
// the next guess: the free failures, then the delays as they grow. The last wait is left running.
// `claim` gives the X-Forwarded-For, if any, that the n-th guess sends.
std::vector<Answer> guesses_until_third_refusal(
    const std::string& origin, const std::string& from, const std::string& account = owner,
    const std::function<Headers(std::size_t)>& claim = [](std::size_t) { return Headers{}; }) {
    std::vector<Answer> answers;
    int refusals = 0;
    while (refusals < 3 && answers.size() < 30) {
        answers.push_back(guess(origin, from, claim(answers.size()), account));
        if (answers.back().status != 429 || ++refusals == 3) continue;
        // A little past the wait, so that the next guess is not early by a rounding.
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(answers.back().retry_after)) +
                                    std::chrono::milliseconds(200));
    }
    return answers;
}

// The same answers with the same waits, each within a second: a wait runs from the moment the
// guess was admitted, before its password check, so a guess answered late on a busy machine leaves
// up to a second less of the next wait to report.
bool same_schedule(const std::vector<Answer>& a, const std::vector<Answer>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Answer& x, const Answer& y) {
        if (x.status != y.status || x.retry_after.empty() != y.retry_after.empty()) return false;
        return x.retry_after.empty() ||
               std::abs(std::stoi(x.retry_after) - std::stoi(y.retry_after)) <= 1;
    });
}

void register_account(const std::string& origin, const std::string& account = owner) {
    const auto reply =
        http_request("POST", origin + "/api/register",
                     nlohmann::json{{"email", account}, {"password", "right-password"}}.dump(),
                     {{"content-type", "application/json"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
}

TEST(ClusterThrottle, GuessesSpreadOverInstancesAreLimitedAsOnOneAndPerClientAddress) {
    auto one_instance = std::async(std::launch::async, [] {
        ServiceProcess one;
        register_account(one.base_url());
        return guesses_until_third_refusal(one.base_url(), "127.0.0.2");
    });
    // nginx sends each request to the next of the three instances in turn.
    Cluster cluster(3);
    register_account(cluster.origin());
    const auto spread = guesses_until_third_refusal(cluster.origin(), "127.0.0.2");
    // 127.0.0.2 is held back now; what it says of its own address must not set it free, nor
    // count against the address it names.
    for (const std::string claimed : {"127.0.0.3", "127.0.0.1", "203.0.113.9, 127.0.0.3", "junk"}) {
        EXPECT_EQ(guess(cluster.origin(), "127.0.0.2", {{"X-Forwarded-For", claimed}}).status, 429)
            << "X-Forwarded-For: " << claimed;
    }
    const auto elsewhere = guesses_until_third_refusal(cluster.origin(), "127.0.0.3");

    // From nginx's own address, a fresh address claimed with each guess, every other one the
    // victim's: the guesses are counted under 127.0.0.1 all the same, and the victim is not
    // held back.
    const std::string victim_account = "victim@example.com";
    const std::string victim = "127.0.0.4";
    register_account(cluster.origin(), victim_account);
    const auto trusted = guesses_until_third_refusal(
        cluster.origin(), "127.0.0.1", victim_account, [&victim](std::size_t n) {
            return Headers{{"X-Forwarded-For", n % 2 ? victim : "198.51.100." + std::to_string(n)}};
        });
    EXPECT_EQ(sign_in(cluster.origin(), victim, {}, victim_account, "right-password").status, 200)
        << "the victim whose address was claimed signs in";
    const auto alone = one_instance.get();

    ASSERT_EQ(std::count_if(alone.begin(), alone.end(),
                            [](const Answer& answer) { return answer.status == 429; }),
              3)
        << "one instance alone refuses within 30 guesses";
    EXPECT_PRED2(same_schedule, spread, alone) << "the instances share one count";
    EXPECT_PRED2(same_schedule, elsewhere, alone)
        << "another client address has a count of its own";
    EXPECT_PRED2(same_schedule, trusted, alone)
        << "a client on the proxy's address is counted under it, whatever it claims";
}

}  // namespace
}  // namespace tarnvale::service::testing
