#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "market/upstream/shared.hpp"

namespace tarnvale::service::market::upstream {

// How the relay treats the hosts it asks: at most `rate` requests a second in all, and a host
// that answers 429 or 5xx is left alone for a while that doubles with each failure in a row
// (with jitter, so that restarted services do not come back in step), or for as long as it asks
// when that is longer. With a shared store the instances keep to one rate together, and a
// hold-off one of them begins holds all of them.
class Politeness {
  public:
    using Clock = std::chrono::steady_clock;

    // `random` gives numbers in [0, 1); `log` receives one line per hold-off; `shared`, when
    // not null, outlives this object.
    Politeness(double rate, std::function<double()> random,
               std::function<void(const std::string&)> log, SharedStore* shared = nullptr);

    // False while `host` is held off; otherwise waits for the request's turn within the rate
    // and answers true.
    bool admit(const std::string& host);
    // The status a host answered (0 for no answer at all) and the wait it asked for, if any.
    void record(const std::string& host, long status,
                std::chrono::seconds retry_after = std::chrono::seconds(0));

  private:
    struct HostState {
        int failures = 0;
        Clock::time_point until{};
    };

    double rate_;
    std::function<double()> random_;
    std::function<void(const std::string&)> log_;
    SharedStore* shared_;
    std::mutex mutex_;
    double tokens_;
    Clock::time_point refilled_ = Clock::now();
    std::map<std::string, HostState> hosts_;
};

}  // namespace tarnvale::service::market::upstream
