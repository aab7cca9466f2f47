// The sign-in throttle on both back ends: its rules, its bounds, and instances sharing a store.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "accounts/auth.hpp"
#include "store_fixture.hpp"

namespace tarnvale::service::auth {
namespace {

using namespace std::chrono_literals;

// Each test gets the fixture's store and a policy with small limits. Time is an argument of admit,
// so tests move the clock by adding to t0 instead of sleeping.
class Throttle : public db::StoreTest {
  protected:
    using Clock = SignInThrottle::Clock;

    static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }

    // Throws because gtest's ASSERT_ macros cannot be used in a function that returns a value.
    // Without an argument the throttle works on the fixture's own store.
    SignInThrottle make(db::Database* store = nullptr) {
        auto opened = SignInThrottle::open(store ? *store : *db_, policy);
        if (!opened) throw std::runtime_error(opened.error().detail);
        return std::move(opened.value());
    }

    // Attempts that are admitted and never succeed.
    static void fail_times(SignInThrottle& throttle, const std::string& who,
                           const std::string& from, int n, Clock::time_point at) {
        // An admitted attempt counts as a failure until record_success is called, so admitting is
        // all it takes to fail. ASSERT_EQ leaves only this helper; the calling test goes on,
        // marked as failed.
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(admit(throttle, who, from, at), 0s) << who << " from " << from << " #" << i;
        }
    }

    static std::chrono::seconds admit(SignInThrottle& throttle, const std::string& who,
                                      const std::string& from, Clock::time_point at) {
        auto wait = throttle.admit(who, from, at);
        EXPECT_TRUE(wait) << wait.error();
        // 0s means admitted and a positive value is the wait, so -1s for a store error cannot pass
        // for either.
        return wait ? wait.value() : -1s;
    }

    static void succeed(SignInThrottle& throttle, const std::string& who, const std::string& from) {
        auto done = throttle.record_success(who, from);
        EXPECT_TRUE(done) << done.error();
    }

    // Counters held over all tables, overflow counters not included.
    std::int64_t tracked() {
        // The step is released when this function returns. Counting attempts wait while one is
        // held, so admit must not be called in between.
        auto step = db_->sign_in_counters();
        EXPECT_TRUE(step) << step.error();
        std::int64_t held = 0;
        for (std::size_t kind = 0; kind < db::counter_kinds; ++kind) held += (*step)->held(kind);
        return held;
    }

    // A store whose throttle has never heard of anyone.
    void forget_everything() {
        // The rows that the DELETE leaves are zeroed in place, and the totals are zeroed with them
        // so that they agree with the emptied table.
        db::raw_sql(
            url_,
            "DELETE FROM sign_in_counters WHERE digest <> ''; "
            "UPDATE sign_in_counters SET failures = 0, last_failure = 0, blocked_until = 0; "
            "UPDATE sign_in_totals SET pairs = 0, addresses = 0, accounts = 0");
    }

    Clock::time_point t0 = Clock::time_point{} + 1000h;
    // Each triple holds the free failures, the first delay and the longest delay. A pair has 3
    // free failures and then waits 1, 2, 4, 8, 8 s; an account has 4 and waits 1 and then 2 s.
    // Tests change the policy before make(), which hands it to the throttle.
    ThrottlePolicy policy{.per_pair = {3, 1s, 8s},
                          .per_address = {6, 1s, 8s},
                          .per_account = {4, 1s, 2s},
                          .forget_after = 60s,
                          .max_entries = 1000,
                          .max_bytes = 1u << 20};
};

TEST_P(Throttle, DelayStartsAfterTheFreeFailuresAndDoublesUpToTheCeiling) {
    // Raised out of reach so that only the pair's limit is at work.
    policy.per_address.free_failures = 100;
    policy.per_account.free_failures = 100;
    SignInThrottle throttle = make();
    auto now = t0;
    fail_times(throttle, "a", "10.0.0.1", 3, now);
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 6; ++i) {
        // Each round has one admitted attempt, which adds a failure, and a second at the same
        // moment, which is refused and shows the delay. Refusals must not count, or the waits
        // would grow faster than 1, 2, 4, 8.
        ASSERT_EQ(admit(throttle, "a", "10.0.0.1", now), 0s) << "the delay ended, so it is heard";
        waits.push_back(admit(throttle, "a", "10.0.0.1", now));
        now += waits.back();
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 8s, 8s}));
}

TEST_P(Throttle, AttemptsStillUnderWayAlreadyCount) {
    // Four guesses sent at once, none answered yet: the fifth is refused.
    SignInThrottle throttle = make();
    // The delay starts above the 3 free failures: the fourth attempt finds three and is admitted,
    // the fifth finds four.
    fail_times(throttle, "a", "10.0.0.1", 4, t0);
    EXPECT_EQ(admit(throttle, "a", "10.0.0.1", t0), 1s);
}

TEST_P(Throttle, AStrangersFailuresDoNotHoldBackTheOwnerElsewhere) {
    SignInThrottle throttle = make();
    // The stranger goes on for as long as the delays let it, far past the account's own limit.
    auto now = t0;
    // The first call of a round returns the wait, and the second comes just as it ends. Two rounds
    // admit four attempts without a delay and the other 38 one each, 42 in all, against an account
    // limit of 4.
    for (int i = 0; i < 40; ++i) {
        now += admit(throttle, "owner@example.com", "203.0.113.9", now);
        admit(throttle, "owner@example.com", "203.0.113.9", now);
    }
    EXPECT_GT(admit(throttle, "owner@example.com", "203.0.113.9", now), 0s);
    // The account is far over its limit, but its delay applies only to addresses that have failed
    // for it.
    EXPECT_EQ(admit(throttle, "owner@example.com", "198.51.100.4", now), 0s)
        << "an address that has not failed is heard";
    succeed(throttle, "owner@example.com", "198.51.100.4");
}

TEST_P(Throttle, TheAccountCeilingSlowsAddressesThatFailedButNeverForLong) {
    policy.per_pair.free_failures = 2;
    SignInThrottle throttle = make();
    // Two addresses, two guesses each: within each pair's allowance, over the account's four.
    fail_times(throttle, "a", "10.0.0.1", 2, t0);
    fail_times(throttle, "a", "10.0.0.2", 2, t0);
    // The fifth failure takes the account over its four free ones and starts its delay of 1 s. It
    // is admitted itself because this address is new to the account.
    fail_times(throttle, "a", "10.0.0.3", 1, t0);
    EXPECT_EQ(admit(throttle, "a", "10.0.0.1", t0), 1s) << "held by the account's delay";
    EXPECT_EQ(admit(throttle, "a", "10.0.0.4", t0), 0s) << "a fresh address is heard";
    // The ceiling: however many addresses fail, the account's delay stays short.
    EXPECT_EQ(admit(throttle, "a", "10.0.0.2", t0 + 2s), 0s);
    EXPECT_EQ(admit(throttle, "a", "10.0.0.1", t0 + 2s), policy.per_account.max_delay);
}

TEST_P(Throttle, OneAddressTryingManyAccountsIsHeldBack) {
    SignInThrottle throttle = make();
    // Seven names with one failure each stay within the pair and account limits, but the address
    // goes over its six free failures.
    for (int i = 0; i < 7; ++i) fail_times(throttle, "user" + std::to_string(i), "10.0.0.1", 1, t0);
    EXPECT_EQ(admit(throttle, "someone-else", "10.0.0.1", t0), 1s);
    EXPECT_EQ(admit(throttle, "someone-else", "10.0.0.2", t0), 0s);
}

TEST_P(Throttle, ClientAddressesAreCountedByNetwork) {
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
    // Each case starts from an emptied store, since the cases reuse addresses and the same account
    // name.
    for (const Case& c : cases) {
        forget_everything();
        SignInThrottle throttle = make();
        // Four failures put the pair over its limit of three but leave the account at its limit of
        // four. The second address therefore waits only if it counts as the first one.
        fail_times(throttle, "a", c.first, 4, t0);
        EXPECT_EQ(admit(throttle, "a", c.second, t0) > 0s, c.same) << c.why;
    }
    EXPECT_EQ(throttle_address("not an address"), std::nullopt);
}

TEST_P(Throttle, SuccessClearsThePairOnly) {
    policy.per_account.free_failures = 100;
    SignInThrottle throttle = make();
    fail_times(throttle, "a", "10.0.0.1", 3, t0);
    succeed(throttle, "a", "10.0.0.1");
    // Without the success in between, the second of these attempts would find four failures and be
    // refused.
    fail_times(throttle, "a", "10.0.0.1", 3, t0);
    EXPECT_EQ(admit(throttle, "a", "10.0.0.1", t0), 0s) << "counting starts over after a success";
    // Signing in to an own account between guesses does not clear the address's failures.
    forget_everything();
    SignInThrottle other = make();
    // All twelve attempts from this address must be admitted, twice its six free failures, so one
    // that succeeded cannot go on counting as a failure. The victims' failures have to remain, as
    // the last check shows.
    for (int i = 0; i < 6; ++i) {
        fail_times(other, "victim" + std::to_string(i), "10.0.0.9", 1, t0);
        fail_times(other, "mine", "10.0.0.9", 1, t0);
        succeed(other, "mine", "10.0.0.9");
    }
    EXPECT_GT(admit(other, "victim9", "10.0.0.9", t0), 0s);
}

TEST_P(Throttle, AQuietPeriodForgetsEarlierFailures) {
    SignInThrottle throttle = make();
    fail_times(throttle, "a", "10.0.0.1", 3, t0);
    // 61 s is just past forget_after. If the first three failures still counted, the second
    // attempt here would find four and be refused.
    fail_times(throttle, "a", "10.0.0.1", 3, t0 + 61s);
    EXPECT_EQ(admit(throttle, "a", "10.0.0.1", t0 + 61s), 0s);
}

TEST_P(Throttle, AFloodOfOtherNamesNeitherLiftsADelayNorGrowsTheTables) {
    policy.max_entries = 8;
    // Takes the address limit out of play, so the delays seen here come from the pair and the
    // account.
    policy.per_address.free_failures = 1000;
    SignInThrottle throttle = make();
    fail_times(throttle, "victim", "10.0.0.1", 4, t0);
    ASSERT_EQ(admit(throttle, "victim", "10.0.0.1", t0), 1s);
    for (int i = 0; i < 100; ++i) {
        // The result is ignored because the flood may be refused or admitted; what matters is the
        // victim's delay and the size of the tables afterwards.
        admit(throttle, "name" + std::to_string(i), "10.0.1." + std::to_string(i), t0);
    }
    EXPECT_EQ(admit(throttle, "victim", "10.0.0.1", t0), 1s);
    // max_entries holds for each table, and there are three: pairs, addresses and accounts. With 8
    // that makes at most 24 counters.
    EXPECT_LE(tracked(), 3 * policy.max_entries);
    // Once the flood's counters are stale they make room again.
    EXPECT_EQ(admit(throttle, "late", "10.0.2.1", t0 + 61s), 0s);
}

TEST_P(Throttle, TheTablesAreBoundedInBytesToo) {
    // Set far out of reach so that max_bytes is the bound that takes effect: room for ten entries
    // in each of three tables, 30 in all.
    policy.max_entries = 1'000'000;
    policy.max_bytes = 10 * SignInThrottle::bytes_per_entry;
    policy.per_address.free_failures = 1000;
    SignInThrottle throttle = make();
    for (int i = 0; i < 200; ++i) {
        admit(throttle, "name" + std::to_string(i), "10.0.1." + std::to_string(i % 250), t0);
    }
    EXPECT_LE(tracked(), 30u);
}

TEST_P(Throttle, InstancesOnOneStoreCountAsOne) {
    auto second_store = open();
    ASSERT_NE(second_store, nullptr);
    SignInThrottle first = make();
    SignInThrottle second = make(second_store.get());
    // Turn by turn through two instances, the guesses are limited as through one.
    std::vector<std::chrono::seconds> waits;
    // Even turns go through the first instance and odd ones through the second. Each has admitted
    // only two attempts when the fifth is refused, so the count must come from the shared store.
    for (int i = 0; i < 6; ++i) waits.push_back(admit(i % 2 ? second : first, "a", "10.0.0.1", t0));
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{0s, 0s, 0s, 0s, 1s, 1s}));
    succeed(second, "a", "10.0.0.1");
    EXPECT_EQ(admit(first, "a", "10.0.0.1", t0), 0s) << "a success through one is seen by both";

    // Sent all at once through both, no more get through than one at a time would let.
    forget_everything();
    std::atomic<int> admitted{0};
    std::vector<std::thread> clients;
    // Eight clients for each instance, all at t0. `c` is captured by value because the loop
    // changes it while threads are still starting.
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            auto wait = (c % 2 ? second : first).admit("b", "10.0.0.2", t0);
            if (wait && wait.value() == 0s) ++admitted;
            EXPECT_TRUE(wait) << wait.error();
        });
    }
    for (auto& client : clients) client.join();
    // Three free failures and the one that starts the delay make exactly four, however the threads
    // interleave.
    EXPECT_EQ(admitted.load(), policy.per_pair.free_failures + 1);
}

// Each attempt through a store of its own, as through instances of their own: one SQLite
// connection serves its callers one at a time whatever the throttle does.
TEST_P(Throttle, OnlyAttemptsThatMayCountWaitForTheStepUnderWay) {
    auto refusing_store = open();
    auto counting_store = open();
    ASSERT_TRUE(refusing_store && counting_store);
    SignInThrottle refusing = make(refusing_store.get());
    SignInThrottle counting = make(counting_store.get());
    // Puts this pair into its delay beforehand, so that the attempt made during the held step is
    // one that can only be refused.
    fail_times(refusing, "a", "10.0.0.1", 4, t0);

    // Stands for an instance in the middle of counting: the step stays open on the fixture's store
    // until it is reset below.
    auto under_way = db_->sign_in_counters();
    ASSERT_TRUE(under_way) << under_way.error();
    auto refused =
        std::async(std::launch::async, [&] { return admit(refusing, "a", "10.0.0.1", t0); });
    auto counted =
        std::async(std::launch::async, [&] { return admit(counting, "b", "10.0.0.2", t0); });
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready) << "a refusal does not queue";
    EXPECT_EQ(refused.get(), 1s);
    EXPECT_EQ(counted.wait_for(300ms), std::future_status::timeout) << "counting waits its turn";
    // Releasing the step lets the waiting attempt go on, so this has to come before counted.get(),
    // which blocks until that attempt is done.
    under_way.value().reset();
    EXPECT_EQ(counted.get(), 0s);
}

// The value is the fixture's parameter. Each test above runs once for each of the two suites, so
// both stores are held to the same rules.
INSTANTIATE_TEST_SUITE_P(Sqlite, Throttle, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Postgres, Throttle, ::testing::Values("postgres"));

}  // namespace
}  // namespace tarnvale::service::auth
