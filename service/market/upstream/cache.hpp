#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnvale::service::market::upstream {

using SteadyClock = std::chrono::steady_clock;

// One answer of the feed as the relay keeps it. An answer that the feed has no such thing is
// kept too (`value` absent), so that unknown symbols are not asked for again and again.
struct CacheEntry {
    std::optional<nlohmann::json> value;
    std::string text;  // `value` serialised, for replies assembled from texts
    SteadyClock::time_point fresh_until;
    std::size_t bytes = 0;
    // Since when the feed has left out this key that it answered before, while `value` is still
    // the last good answer (see bridge_gap).
    std::optional<SteadyClock::time_point> left_out_since;

    bool fresh(SteadyClock::time_point now) const { return now < fresh_until; }
};

// Least recently used entries go first once either bound is passed. Stale entries stay until
// then: they are served while a fresh answer is fetched, and when the feed is unreachable.
class Cache {
  public:
    Cache(std::size_t max_entries, std::size_t max_bytes);

    std::shared_ptr<const CacheEntry> find(const std::string& key);
    // The entries of many keys under one lock (null where there is none), as a batch wants them.
    std::vector<std::shared_ptr<const CacheEntry>> find_all(const std::vector<std::string>& keys);
    void store(const std::string& key, std::optional<nlohmann::json> value,
               SteadyClock::duration freshness,
               std::optional<SteadyClock::time_point> left_out_since = std::nullopt);

    std::size_t entries() const;
    std::size_t bytes() const;

  private:
    std::shared_ptr<const CacheEntry> find_locked(const std::string& key);

    using Order = std::list<std::string>;
    struct Slot {
        std::shared_ptr<const CacheEntry> entry;
        Order::iterator position;
    };

    std::size_t max_entries_, max_bytes_;
    mutable std::mutex mutex_;
    Order order_;  // most recently used first
    std::unordered_map<std::string, Slot> slots_;
    std::size_t bytes_ = 0;
};

// What to keep for a key when the feed's answer says it has no such thing. Feeds leave known
// symbols out of good answers now and then (an empty or partial batch, a chart that is briefly
// not found), so a key answered before keeps its last good value, served stale with its own
// times, until the feed has left it out for `bound` since the first such answer; only then, or
// for a key never answered, is it unknown.
struct Bridged {
    std::optional<nlohmann::json> value;
    std::optional<SteadyClock::time_point> left_out_since;
};
Bridged bridge_gap(const CacheEntry* last, SteadyClock::time_point now,
                   SteadyClock::duration bound);

// Requests under way to the feed, by cache key: whoever wants a key that is being fetched
// waits for that fetch instead of starting another.
class Flights {
  public:
    struct Flight {
        std::mutex mutex;
        std::condition_variable landed;
        bool done = false;
    };

    // For each key, the flight already fetching it; the keys without one get one new flight
    // together, returned in `started` with those keys in `started_keys` (empty when none).
    std::vector<std::shared_ptr<Flight>> join(const std::vector<std::string>& keys,
                                              std::shared_ptr<Flight>& started,
                                              std::vector<std::string>& started_keys);
    // Marks the flight done, forgets its keys and wakes its waiters.
    void land(const std::shared_ptr<Flight>& flight, const std::vector<std::string>& keys);
    // Waits until the flight is done or the deadline has passed.
    static void wait(Flight& flight, SteadyClock::time_point deadline);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Flight>> running_;
};

}  // namespace tarnvale::service::market::upstream
