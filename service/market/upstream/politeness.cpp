/*
 * Decides when a request may go out and how long a refusing key is left alone. admit checks the
 * hold-off, reserves a departure time through turn, sleeps until then and checks again; the
 * outcome comes back through record or failed, which reach hold_off on a refusal. mutex_ guards
 * departures_ and hosts_ and is not held while sleeping, logging or calling the shared store. A
 * shared store settles rate and hold-offs first, and the local state serves when it gives no
 * answer.
 */
#include "market/upstream/politeness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace tarnvale::service::market::upstream {
namespace {

constexpr double kFirstHoldOffSeconds = 1.0;
constexpr double kLongestHoldOffSeconds = 300.0;

// A refused session (401, 403) is as much a sign to slow down as a refused rate.
bool is_refusal(long status) {
    return status == 401 || status == 403 || status == 429 || status >= 500;
}

Politeness::Clock::duration as_duration(double seconds) {
    return std::chrono::duration_cast<Politeness::Clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

std::string api_key(const std::string& host) { return "api " + host; }
std::string session_page_key(const std::string& host) { return "session " + host; }
std::string publisher_key(const std::string& host) { return "publisher " + host; }

RateWindow rate_window(double rate) {
    if (rate >= 1.0) {
        // A rate of 2.5 gives 2 requests per 1.1 s.
        return {static_cast<int>(std::floor(rate)), std::chrono::seconds(1) + kRateSpare};
    }
    // A rate of 0.5 gives one request per 2.1 s. The floor of 0.01 keeps a zero rate from dividing
    // by zero and spaces requests 100.1 s apart.
    return {1, as_duration(1.0 / std::max(rate, 0.01)) + kRateSpare};
}

Politeness::Politeness(double rate, std::function<double()> random,
                       std::function<void(const std::string&)> log, SharedStore* shared)
    : window_(rate_window(rate)),
      random_(std::move(random)),
      log_(std::move(log)),
      shared_(shared) {}

bool Politeness::held_off(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = hosts_.find(key);
            it != hosts_.end() && Clock::now() < it->second.until) {
            return true;
        }
    }
    if (!shared_) return false;
    const auto held = shared_->held_off(key);
    if (!held || *held <= Clock::duration::zero()) return false;
    std::lock_guard lock(mutex_);
    // Kept here too, so that later checks of this key are answered above without asking the store
    // until the time is over.
    hosts_[key].until = Clock::now() + *held;
    return true;
}

bool Politeness::admit(const std::string& key) {
    if (held_off(key)) return false;
    const auto wait = turn();
    if (wait <= Clock::duration::zero()) return true;
    std::this_thread::sleep_for(wait);
    // A refusal that came while this request waited for its turn holds it off too.
    return !held_off(key);
}

// A request's moment reserved at once, so that requests waiting together keep their order and
// one statement serves each with a shared store.
Politeness::Clock::duration Politeness::turn() {
    if (shared_) {
        if (const auto wait = shared_->reserve(window_.count, window_.span)) return *wait;
    }
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto at = now;
    if (departures_.size() >= static_cast<std::size_t>(window_.count)) {
        // With a count of 2, a span of 1.1 s and departures at 0 s and 0.3 s, a request at 0.5 s
        // is set for 1.1 s. The oldest entry can then go, as the latest `count` departures are
        // enough for the next turn.
        at = std::max(now, departures_.front() + window_.span);
        departures_.pop_front();
    }
    departures_.push_back(at);
    return at - now;
}

void Politeness::record(const std::string& key, long status, std::chrono::seconds retry_after) {
    if (!is_refusal(status)) {
        // No answer is neither a refusal nor a success: the count of failures stays as it is.
        if (status == 0) return;
        {
            std::lock_guard lock(mutex_);
            // The next refusal starts again from the shortest wait; a hold-off still running is
            // left to run out.
            hosts_[key].failures = 0;
        }
        if (shared_) shared_->answered(key);
        return;
    }
    hold_off(key, retry_after, "answered " + std::to_string(status));
}

void Politeness::failed(const std::string& key, const std::string& what) {
    hold_off(key, std::chrono::seconds(0), what);
}

void Politeness::hold_off(const std::string& key, std::chrono::seconds retry_after,
                          const std::string& what) {
    const auto now = Clock::now();
    {
        // Requests already under way when the hold-off began report too; one hold-off each.
        std::lock_guard lock(mutex_);
        if (now < hosts_[key].until) return;
    }
    const double jitter = 0.5 + 0.5 * random_();
    const auto asked = std::min(std::chrono::duration<double>(retry_after),
                                std::chrono::duration<double>(kLongestHoldOffSeconds));
    std::optional<SharedHoldOff> shared;
    if (shared_) {
        shared = shared_->refused(key, as_duration(kFirstHoldOffSeconds * jitter),
                                  as_duration(asked.count()), as_duration(kLongestHoldOffSeconds));
    }
    double seconds = 0;
    {
        std::lock_guard lock(mutex_);
        HostState& state = hosts_[key];
        if (shared) {
            state.failures = shared->failures;
            state.until = now + shared->hold_off;
            if (!shared->fresh) return;
            seconds = std::chrono::duration<double>(shared->hold_off).count();
        } else {
            // Checked again, since the lock was let go after the first check and another thread
            // may have begun a hold-off in between.
            if (now < state.until) return;
            ++state.failures;
            // A third failure with a jitter of 0.75 waits 1 * 0.75 * 4 = 3 s, or 60 s if the host
            // asked for that. Both sides are capped at 300 s.
            seconds = std::max(asked.count(), std::min(kLongestHoldOffSeconds,
                                                       kFirstHoldOffSeconds * jitter *
                                                           std::pow(2.0, state.failures - 1)));
            state.until = now + as_duration(seconds);
        }
    }
    char text[240];
    std::snprintf(text, sizeof text, "upstream %s %s; holding off for %.1f s%s", key.c_str(),
                  what.c_str(), seconds, shared ? " on every instance" : "");
    log_(text);
}

std::optional<Politeness::Clock::duration> Politeness::holding_off(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = hosts_.find(key);
    if (it == hosts_.end()) return std::nullopt;
    const auto now = Clock::now();
    if (now >= it->second.until) return std::nullopt;
    return it->second.until - now;
}

}  // namespace tarnvale::service::market::upstream
