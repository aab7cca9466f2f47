// The relay's bookkeeping: what the cache keeps and drops, how concurrent fetches are shared,
// which addresses a link from outside may reach, and how refusals hold a host off.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "market/upstream/cache.hpp"
#include "market/upstream/http.hpp"
#include "market/upstream/limits.hpp"
#include "market/upstream/politeness.hpp"

namespace tarnvale::service::market::upstream {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// bridge_gap takes the previous entry for a key, the current time and the bound, and returns what
// to serve together with the time the gap began. Both have to be stored again for the next call to
// measure from the same start. With no previous entry, or one holding no value, there is nothing
// to carry over.
TEST(UpstreamCache, AKeyLeftOutKeepsItsLastGoodValueForTheBoundOnly) {
    const auto t0 = SteadyClock::now();
    CacheEntry good;
    good.value = json{{"regularMarketTime", 1700000000}};
    EXPECT_FALSE(bridge_gap(nullptr, t0, 10min).value) << "never answered: unknown";
    CacheEntry unknown;
    EXPECT_FALSE(bridge_gap(&unknown, t0, 10min).value) << "answered unknown before";

    const Bridged first = bridge_gap(&good, t0, 10min);
    EXPECT_EQ(first.value, good.value) << "the last good value, as it was";
    EXPECT_EQ(first.left_out_since, t0);
    // Left out again and again: the bound runs from the first time, not the latest.
    CacheEntry kept;
    // Stands in for the entry a caller would have stored after the first gap: the old value with
    // the start time beside it. Without the start time each further gap would count from its own
    // moment and the value would never expire.
    kept.value = first.value;
    kept.left_out_since = first.left_out_since;
    EXPECT_EQ(bridge_gap(&kept, t0 + 9min, 10min).value, good.value);
    EXPECT_EQ(bridge_gap(&kept, t0 + 9min, 10min).left_out_since, t0);
    // Exactly at the bound already counts as expired: 9 minutes of 10 still serves the value, 10
    // of 10 does not, and the start time is cleared with it.
    const Bridged expired = bridge_gap(&kept, t0 + 10min, 10min);
    EXPECT_FALSE(expired.value) << "left out for longer than the bound: unknown";
    EXPECT_FALSE(expired.left_out_since);

    // A good answer in between starts the count afresh.
    Cache cache(10, 1u << 20);
    // The first store marks the entry as left out since t0; the second gives no such time, so
    // overwriting must clear the mark and not inherit it.
    cache.store("quote:AAPL", good.value, 5s, t0);
    cache.store("quote:AAPL", good.value, 5s);
    EXPECT_FALSE(cache.find("quote:AAPL")->left_out_since);
}

TEST(UpstreamCache, LeastRecentlyUsedGoFirstByCountAndByBytes) {
    Cache by_count(2, 1u << 20);
    by_count.store("a", json(1), 1min);
    by_count.store("b", json(2), 1min);
    ASSERT_TRUE(by_count.find("a"));  // "b" is now the least recently used
    by_count.store("c", json(3), 1min);
    EXPECT_TRUE(by_count.find("a"));
    EXPECT_FALSE(by_count.find("b"));
    EXPECT_TRUE(by_count.find("c"));

    // Ten strings of 1000 characters need at least 10000 bytes, more than the 8192 allowed, so the
    // byte limit has to evict while the limit of 100 entries stays out of play.
    Cache by_bytes(100, 8192);
    const std::string kilobyte(1000, 'x');
    for (int i = 0; i < 10; ++i) by_bytes.store("k" + std::to_string(i), json(kilobyte), 1min);
    EXPECT_LE(by_bytes.bytes(), 8192u);
    EXPECT_LT(by_bytes.entries(), 10u);
    EXPECT_TRUE(by_bytes.find("k9"));
    EXPECT_FALSE(by_bytes.find("k0"));
    // Evicting everything could not make room for 100000 characters in 8192 bytes, so the size has
    // to be checked before any eviction starts.
    by_bytes.store("huge", json(std::string(100000, 'y')), 1min);
    EXPECT_FALSE(by_bytes.find("huge")) << "larger than the whole cache: not kept";
    EXPECT_TRUE(by_bytes.find("k9")) << "and nothing evicted for it";
}

TEST(UpstreamCache, EntriesGoStaleButStayAndNoDataIsKeptToo) {
    Cache cache(10, 1u << 20);
    // A lifetime of zero makes the entry stale at once, with no sleep in the test. find still
    // returns it, so judging freshness is left to the caller.
    cache.store("q", json{{"p", 1}}, 0s);
    const auto stale = cache.find("q");
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->fresh(SteadyClock::now()));
    EXPECT_EQ(stale->text, R"({"p":1})");
    // An empty optional records that there is no data for the key. It differs from a key never
    // stored: find returns an entry, but the entry's value is empty.
    cache.store("none", std::nullopt, 1min);
    ASSERT_TRUE(cache.find("none"));
    EXPECT_FALSE(cache.find("none")->value);
    EXPECT_TRUE(cache.find("none")->fresh(SteadyClock::now()));
}

TEST(UpstreamFlights, ConcurrentAsksForOneKeyShareOneFlight) {
    Flights flights;
    std::atomic<int> started{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> askers;
    std::shared_ptr<Flights::Flight> first;
    std::vector<std::string> first_keys;
    // join returns the flights to wait on, in the order of the keys asked for. It sets the second
    // argument only when the caller has to lead a new flight, and the third then lists the keys
    // that caller must fetch and land.
    auto lead = flights.join({"quote:AAPL", "quote:MSFT"}, first, first_keys);
    ASSERT_TRUE(first);
    EXPECT_EQ(first_keys.size(), 2u);
    // The flight lands only once every asker has joined: one that came later would rightly start
    // a flight of its own.
    std::latch all_joined(20);
    for (int i = 0; i < 20; ++i) {
        askers.emplace_back([&] {
            std::shared_ptr<Flights::Flight> mine;
            std::vector<std::string> keys;
            auto joined = flights.join({"quote:MSFT"}, mine, keys);
            // Counted down after joining but before waiting. If it came after the wait, the main
            // thread would not land the flight until the askers had timed out.
            all_joined.count_down();
            if (mine) ++started;
            // The deadline keeps a lost wake-up from hanging the test; since wait can also return
            // by timing out, done is what shows that the flight landed.
            Flights::wait(*joined[0], SteadyClock::now() + 10s);
            if (joined[0]->done) ++woken;
        });
    }
    all_joined.wait();
    flights.land(first, first_keys);
    for (auto& t : askers) t.join();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(woken, 20);
    std::shared_ptr<Flights::Flight> again;
    std::vector<std::string> keys;
    flights.join({"quote:MSFT"}, again, keys);
    EXPECT_TRUE(again) << "a landed flight is forgotten; the next ask starts a new one";
}

// Tries the text as IPv4 first and falls back to IPv6, as inet_pton returns 1 only for text valid
// in the given family. The family is set to match whichever parse succeeded.
sockaddr_storage address(const char* text) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr), 1)
            << text;
        s.ss_family = AF_INET6;
    }
    return s;
}

TEST(UpstreamAddresses, OnlyPublicAddressesMayBeReachedByOutsideLinks) {
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"93.184.215.14", true},
        {"2606:2800:21f:cb07:6820:80da:af6b:8b2c", true},
        {"127.0.0.1", false},
        {"127.8.9.10", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"0.0.0.0", false},
        {"224.0.0.1", false},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fd12:3456::1", false},
        {"fc00::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:93.184.215.14", true},
    };
    for (const auto& c : cases) {
        const auto s = address(c.address);
        EXPECT_EQ(is_public_address(reinterpret_cast<const sockaddr*>(&s)), c.allowed) << c.address;
    }
}

TEST(UpstreamAddresses, AnOriginIsItsSchemeHostAndPortExactly) {
    const std::optional<std::string> base = origin_of("http://Feed.Test:4100/");
    EXPECT_EQ(base, "http://feed.test:4100");
    struct Case {
        const char* url;
        bool at_base;
    } cases[] = {
        {"http://feed.test:4100/v7/finance/quote?symbols=A", true},
        {"HTTP://FEED.TEST:4100", true},
        {"http://feed.test:4101/", false},
        {"http://feed.test/", false},
        {"https://feed.test:4100/", false},
        {"http://feed.test.example:4100/", false},
        {"http://user@feed.test:4100/", true},
        {"file:///etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_at_origin(c.url, base), c.at_base) << c.url;
    EXPECT_EQ(origin_of("https://example.com/a"), "https://example.com:443");
    EXPECT_FALSE(is_at_origin("http://feed.test:4100/", std::nullopt));
}

TEST(UpstreamLimits, AnAnswerIsCountedWithoutBeingBuilt) {
    // Nesting has its own limit: 65 levels are refused although 65 values are far below the 1000
    // allowed. Cutting one bracket off each end leaves 64 levels, which pass. In the first two
    // cases the count is 6: two objects, one array, 1, 2 and null, with keys not counted.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    struct Case {
        std::string text;
        std::size_t most;
        bool within;
    } cases[] = {
        {R"({"a":[1,2,{"b":null}]})", 6, true},
        {R"({"a":[1,2,{"b":null}]})", 5, false},
        {R"({"quoteResponse":{"result":[{},{},)", 100, false},  // cut short
        {R"({"a":1} {"b":2})", 100, false},                     // more than one value
        {"", 100, false},
        {deep, 1000, false},
        {deep.substr(1, 128), 1000, true},
    };
    for (const auto& c : cases) EXPECT_EQ(json_within(c.text, c.most), c.within) << c.text;

    // Thinning keeps both end points, so the range covered stays the same; a list already within
    // the limit keeps all its points.
    std::vector<json> points;
    for (int i = 0; i < 1000; ++i) points.push_back(i);
    const auto thin = thinned(points, 10);
    ASSERT_EQ(thin.size(), 10u);
    EXPECT_EQ(thin.front(), 0);
    EXPECT_EQ(thin.back(), 999);
    EXPECT_EQ(thinned(points, 2000).size(), 1000u);
}

TEST(UpstreamPoliteness, RefusalsHoldTheHostOffLongerEachTimeAndLogOnce) {
    std::vector<std::string> lines;
    // A rate of 1000 a second keeps pacing out of the way, so a refused admit here can only come
    // from a hold-off.
    Politeness polite(
        1000, [] { return 0.0; }, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(polite.admit("a.example"));
    polite.record("a.example", 429);
    // Requests under way when the first refusal came report theirs too: still one hold-off.
    polite.record("a.example", 503);
    EXPECT_FALSE(polite.admit("a.example"));
    EXPECT_TRUE(polite.admit("b.example")) << "other hosts are not held off";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("a.example answered 429"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("0.5 s"), std::string::npos) << lines[0];
    // Outlasts the first hold-off of 0.5 s. The next refusal then counts as a new one and doubles
    // the time, where the 503 above fell inside the hold-off and changed nothing.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(polite.admit("a.example"));
    polite.record("a.example", 500);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("1.0 s"), std::string::npos) << "doubled: " << lines[1];
    polite.record("b.example", 200);
    EXPECT_EQ(lines.size(), 2u);
    // A refused session is a refusal too.
    for (const long status : {401L, 403L}) {
        // A key of its own for each status, so that neither is held off by the other or by the
        // hosts above.
        const std::string key = "s" + std::to_string(status);
        EXPECT_TRUE(polite.admit(key));
        polite.record(key, status);
        EXPECT_FALSE(polite.admit(key)) << status;
    }
}

TEST(UpstreamPoliteness, ARefusalWhileARequestWaitsForItsTurnHoldsItOffToo) {
    Politeness polite(
        1, [] { return 0.0; }, [](const std::string&) {});
    ASSERT_TRUE(polite.admit("a.example"));
    std::atomic<int> second{-1};
    // At one request a second this second admit has to wait about a second for its turn, so it is
    // still inside the call when the refusal is recorded 300 ms later. Admission must therefore
    // look at the hold-off again after waiting, not only on entry.
    std::thread waiter([&] { second = polite.admit("a.example") ? 1 : 0; });
    std::this_thread::sleep_for(300ms);
    polite.record("a.example", 429, 5s);  // longer than the rest of the wait
    waiter.join();
    EXPECT_EQ(second, 0);
}

TEST(UpstreamPoliteness, RequestsToAllHostsTogetherKeepToTheRate) {
    // Two a second: of any three admissions in a row, the last comes a second after the first,
    // from the very first (no burst that a bucket would have saved up).
    Politeness polite(
        2, [] { return 0.0; }, [](const std::string&) {});
    std::mutex mutex;
    std::vector<SteadyClock::time_point> admitted;
    std::vector<std::thread> askers;
    for (int i = 0; i < 6; ++i) {
        askers.emplace_back([&, i] {
            // The askers alternate between two hosts, so a rate kept for each host separately
            // would let through twice as many and fail the check below.
            if (!polite.admit(i % 2 ? "a.example" : "b.example")) return;
            std::lock_guard lock(mutex);
            admitted.push_back(SteadyClock::now());
        });
    }
    for (auto& t : askers) t.join();
    ASSERT_EQ(admitted.size(), 6u) << "waited for, not refused";
    std::sort(admitted.begin(), admitted.end());
    for (std::size_t i = 0; i + 2 < admitted.size(); ++i) {
        EXPECT_GE(admitted[i + 2] - admitted[i], 1s) << i;
    }
}

}  // namespace
}  // namespace tarnvale::service::market::upstream
