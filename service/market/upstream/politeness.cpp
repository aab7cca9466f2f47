#include "market/upstream/politeness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace tarnvale::service::market::upstream {
namespace {

constexpr double kFirstHoldOffSeconds = 1.0;
constexpr double kLongestHoldOffSeconds = 300.0;

bool is_refusal(long status) { return status == 429 || status >= 500; }

Politeness::Clock::duration as_duration(double seconds) {
    return std::chrono::duration_cast<Politeness::Clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

Politeness::Politeness(double rate, std::function<double()> random,
                       std::function<void(const std::string&)> log, SharedStore* shared)
    : rate_(std::max(rate, 0.01)),
      random_(std::move(random)),
      log_(std::move(log)),
      shared_(shared),
      tokens_(std::max(rate_, 1.0)) {}

bool Politeness::admit(const std::string& host) {
    std::unique_lock lock(mutex_);
    if (const auto it = hosts_.find(host); it != hosts_.end() && Clock::now() < it->second.until) {
        return false;
    }
    if (shared_) {
        lock.unlock();
        const auto held = shared_->held_off(host);
        if (held && *held > Clock::duration::zero()) {
            lock.lock();
            hosts_[host].until = Clock::now() + *held;
            return false;
        }
        if (held) {
            if (const auto wait = shared_->reserve(rate_, std::max(rate_, 1.0))) {
                std::this_thread::sleep_for(*wait);
                return true;
            }
        }
        lock.lock();
    }
    // A token bucket holding one second's worth: bursts up to the rate, then one per 1/rate s.
    const double burst = std::max(rate_, 1.0);
    for (;;) {
        const auto now = Clock::now();
        tokens_ = std::min(
            burst, tokens_ + std::chrono::duration<double>(now - refilled_).count() * rate_);
        refilled_ = now;
        if (tokens_ >= 1.0) {
            tokens_ -= 1.0;
            return true;
        }
        const auto wait = std::chrono::duration<double>((1.0 - tokens_) / rate_);
        lock.unlock();
        std::this_thread::sleep_for(wait);
        lock.lock();
    }
}

void Politeness::record(const std::string& host, long status, std::chrono::seconds retry_after) {
    if (!is_refusal(status)) {
        if (status == 0) return;
        {
            std::lock_guard lock(mutex_);
            hosts_[host].failures = 0;
        }
        if (shared_) shared_->answered(host);
        return;
    }
    const auto now = Clock::now();
    {
        // Requests already under way when the hold-off began report too; one hold-off each.
        std::lock_guard lock(mutex_);
        if (now < hosts_[host].until) return;
    }
    const double jitter = 0.5 + 0.5 * random_();
    const auto asked = std::min(std::chrono::duration<double>(retry_after),
                                std::chrono::duration<double>(kLongestHoldOffSeconds));
    std::optional<SharedHoldOff> shared;
    if (shared_) {
        shared = shared_->refused(host, as_duration(kFirstHoldOffSeconds * jitter),
                                  as_duration(asked.count()), as_duration(kLongestHoldOffSeconds));
    }
    double seconds = 0;
    {
        std::lock_guard lock(mutex_);
        HostState& state = hosts_[host];
        if (shared) {
            state.failures = shared->failures;
            state.until = now + shared->hold_off;
            if (!shared->fresh) return;
            seconds = std::chrono::duration<double>(shared->hold_off).count();
        } else {
            if (now < state.until) return;
            ++state.failures;
            seconds = std::max(asked.count(), std::min(kLongestHoldOffSeconds,
                                                       kFirstHoldOffSeconds * jitter *
                                                           std::pow(2.0, state.failures - 1)));
            state.until = now + as_duration(seconds);
        }
    }
    char text[200];
    std::snprintf(text, sizeof text, "upstream %s answered %ld; holding off for %.1f s%s",
                  host.c_str(), status, seconds, shared ? " on every instance" : "");
    log_(text);
}

}  // namespace tarnvale::service::market::upstream
