#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "market/upstream/cache.hpp"

namespace tarnvale::service::market::upstream {

// An answer as the instances share it: the record's text (absent when the feed has no such
// thing) and how much longer it is fresh, by the store's clock so that every instance agrees;
// zero or less once it is stale.
struct SharedAnswer {
    std::optional<std::string> text;
    SteadyClock::duration fresh_for{};
};

struct SharedStoreItem {
    std::string key;
    std::optional<std::string> text;
    SteadyClock::duration fresh{};
};

// How a refusal left a host: held off for `hold_off` from now, or, when another instance's
// hold-off was already running (`fresh` false), for what is left of that one.
struct SharedHoldOff {
    SteadyClock::duration hold_off{};
    int failures = 0;
    bool fresh = false;
};

// What the relay's instances of one deployment keep together in PostgreSQL: the feed's answers,
// the leases of fetches under way (one instance fetches a key, the others wait for its answer or
// for the lease to run out), the hosts held off and the pace of requests to the feed. Every call
// answers std::nullopt or false when the store cannot be reached, and the caller goes on with its
// own state; the store is then left alone for a few seconds instead of making every request wait
// for a connection.
class SharedStore {
  public:
    using Log = std::function<void(const std::string&)>;

    // `url` is a libpq connection URL; nothing is connected until the first call.
    SharedStore(std::string url, Log log);
    ~SharedStore();
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // For each key its answer, absent where the store has none.
    std::optional<std::vector<std::optional<SharedAnswer>>> find(
        const std::vector<std::string>& keys);
    bool store(const std::vector<SharedStoreItem>& items);

    // Takes the lease of each key that has no live one and answers the keys taken. Leases
    // taken here are renewed while this process lives, until released.
    std::optional<std::vector<std::string>> take(const std::vector<std::string>& keys);
    void release(const std::vector<std::string>& keys);

    // How long any instance holds `host` off from now; zero when none does.
    std::optional<SteadyClock::duration> held_off(const std::string& host);
    // Records a refusal by `host`: held off for `first` doubled with each refusal in a row
    // across the instances, at most `longest`, at least `at_least` (what the host asked for).
    std::optional<SharedHoldOff> refused(const std::string& host, SteadyClock::duration first,
                                         SteadyClock::duration at_least,
                                         SteadyClock::duration longest);
    // Records that `host` answered: its refusals in a row start again from none.
    void answered(const std::string& host);

    // One request's turn for all instances together, such that of any `count` + 1 requests in
    // a row the last leaves at least `span` after the first: how long to wait before making it.
    std::optional<SteadyClock::duration> reserve(int count, SteadyClock::duration span);

    // How long a lease lasts unless its holder renews it.
    static constexpr auto kLease = std::chrono::seconds(3);

  private:
    class Connections;
    void renew_leases();

    std::unique_ptr<Connections> connections_;
    std::string holder_;
    std::atomic<std::size_t> stores_{0};
    std::mutex leases_mutex_;
    std::condition_variable leases_changed_;
    std::size_t leases_held_ = 0;
    bool stopping_ = false;
    std::thread renewer_;
};

}  // namespace tarnvale::service::market::upstream
