#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "market/upstream/shared.hpp"

namespace tarnvale::service::market::upstream {

// What is held off together: the feed's API (its crumb included), the pages of the feed's
// session (the cookie page and the consent pages), each publisher of articles, and the session's
// handshake as a whole. One of them refusing leaves the others alone, even where they share a
// host name (as every role does behind one test origin).
std::string api_key(const std::string& host);
std::string session_page_key(const std::string& host);
std::string publisher_key(const std::string& host);
inline constexpr const char* kHandshakeKey = "handshake";

// The rule of the rate: of any `rate` + 1 requests in a row (one more than the rate, rounded
// down, at least one), the last leaves at least a second (1/rate s below a rate of one) and
// kRateSpare after the first, so that no one-second window, however placed, holds more than the
// rate, even after the way to the feed has delayed some requests more than others.
struct RateWindow {
    int count;
    std::chrono::steady_clock::duration span;
};
RateWindow rate_window(double rate);
inline constexpr auto kRateSpare = std::chrono::milliseconds(100);

// How the relay treats the hosts it asks: at most `rate` requests a second in all, and a key
// whose host answers 401, 403, 429 or 5xx is left alone for a while that doubles with each
// failure in a row (with jitter, so that restarted services do not come back in step), or for as
// long as it asks when that is longer. With a shared store the instances keep to one rate
// together, and a hold-off one of them begins holds all of them.
class Politeness {
  public:
    using Clock = std::chrono::steady_clock;

    // `random` gives numbers in [0, 1); `log` receives one line per hold-off; `shared`, when
    // not null, outlives this object.
    Politeness(double rate, std::function<double()> random,
               std::function<void(const std::string&)> log, SharedStore* shared = nullptr);

    // False while `key` is held off; otherwise waits for the request's turn within the rate
    // and answers whether `key` is still not held off then.
    bool admit(const std::string& key);
    // Whether `key` is held off now, without taking a turn.
    bool held_off(const std::string& key);
    // The status a host answered (0 for no answer at all) and the wait it asked for, if any.
    void record(const std::string& key, long status,
                std::chrono::seconds retry_after = std::chrono::seconds(0));
    // A failure that is no status of a host's (a handshake that gave no crumb): held off as a
    // refusal is, and logged with `what`.
    void failed(const std::string& key, const std::string& what);
    // How long `key` is still held off, as far as this instance knows; absent when it is not.
    std::optional<Clock::duration> holding_off(const std::string& key);

  private:
    struct HostState {
        int failures = 0;
        Clock::time_point until{};
    };

    void hold_off(const std::string& key, std::chrono::seconds retry_after,
                  const std::string& what);
    Clock::duration turn();

    RateWindow window_;
    std::function<double()> random_;
    std::function<void(const std::string&)> log_;
    SharedStore* shared_;
    std::mutex mutex_;
    // When the latest requests were let go (or will be, once their wait is over), oldest first.
    std::deque<Clock::time_point> departures_;
    std::map<std::string, HostState> hosts_;
};

}  // namespace tarnvale::service::market::upstream
