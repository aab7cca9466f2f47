/*
 * Decides when a request may go to an upstream host and backs away from hosts that refuse. admit()
 * belongs before a request and record() after it, with the status received. The token bucket is
 * shared by the hosts, while hold-offs and failure counts are kept per host; one mutex guards
 * both.
 */
#include "market/upstream_politeness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace tarnvale::service::market::upstream {
namespace {

constexpr double kFirstHoldOffSeconds = 1.0;
constexpr double kLongestHoldOffSeconds = 300.0;

bool is_refusal(long status) { return status == 429 || status >= 500; }

}  // namespace

Politeness::Politeness(double rate, std::function<double()> random,
                       std::function<void(const std::string&)> log)
    : rate_(std::max(rate, 0.01)),
      random_(std::move(random)),
      log_(std::move(log)),
      tokens_(std::max(rate_, 1.0)) {}

bool Politeness::admit(const std::string& host) {
    std::unique_lock lock(mutex_);
    if (const auto it = hosts_.find(host); it != hosts_.end() && Clock::now() < it->second.until) {
        return false;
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
        // At rate 2 with 0.4 tokens left the wait is 0.6 / 2 = 0.3 s. The lock is dropped for the
        // sleep so that other threads can record answers meanwhile, and the loop counts again
        // because one of them may have taken the token.
        const auto wait = std::chrono::duration<double>((1.0 - tokens_) / rate_);
        lock.unlock();
        std::this_thread::sleep_for(wait);
        lock.lock();
    }
}

void Politeness::record(const std::string& host, long status) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        HostState& state = hosts_[host];
        if (!is_refusal(status)) {
            // Status 0 is no refusal, yet it leaves the failure count as it was.
            if (status != 0) state.failures = 0;
            return;
        }
        const auto now = Clock::now();
        // Requests already under way when the hold-off began report too; one hold-off each.
        if (now < state.until) return;
        ++state.failures;
        const double full = std::min(kLongestHoldOffSeconds,
                                     kFirstHoldOffSeconds * std::pow(2.0, state.failures - 1));
        // On the third refusal in a row full is 4 s, and a random_() of 0.5 makes it 4 * 0.75 = 3
        // s.
        const double seconds = full * (0.5 + 0.5 * random_());
        state.until = now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
        char text[160];
        std::snprintf(text, sizeof text, "upstream %s answered %ld; holding off for %.1f s",
                      host.c_str(), status, seconds);
        line = text;
    }
    // Logged after the lock is released, so a slow log does not hold up admit().
    log_(line);
}

}  // namespace tarnvale::service::market::upstream
