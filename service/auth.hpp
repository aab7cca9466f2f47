#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "result.hpp"

namespace tarnvale::service::auth {

// Must succeed once before any other function here is used.
bool initialise();

// Argon2id in libsodium's self-describing string form (algorithm, parameters, salt, hash).
Result<std::string> hash_password(std::string_view password);
bool verify_password(std::string_view stored_hash, std::string_view password);

// A fresh bearer token: 32 random bytes, base64url without padding. It is handed out once;
// only its digest is kept.
std::string new_token();
// Lower-case hex SHA-256 of the token text, the form in which sessions are stored.
std::string token_digest(std::string_view token);

inline constexpr std::chrono::seconds token_lifetime = std::chrono::hours(24 * 30);

struct ThrottlePolicy {
    int free_failures = 5;  // failures heard without delay
    std::chrono::seconds first_delay{1};
    std::chrono::seconds max_delay{15 * 60};  // the ceiling that stops a stranger locking for good
    std::chrono::seconds forget_after{60 * 60};
    std::size_t max_tracked = 100000;
};

// Failed sign-ins per account: after the free failures each further failure doubles the wait
// before the next attempt is heard, up to a ceiling; a success or a quiet period clears it.
// An admitted attempt counts as failed until record_success says otherwise, so that attempts
// sent in parallel cannot all slip through before the first of them has failed.
class SignInThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SignInThrottle(ThrottlePolicy policy = {});

    // Zero when the attempt may go ahead (and is counted); else how long the account still has
    // to wait, and nothing is counted.
    std::chrono::seconds admit(const std::string& account, Clock::time_point now);
    void record_success(const std::string& account);

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point blocked_until;
    };
    void forget_stale(Clock::time_point now);

    ThrottlePolicy policy_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarnvale::service::auth
