#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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

// How one kind of counter answers failures: the failures heard without delay, then a wait that
// doubles with each further failure from the first delay up to the ceiling.
struct ThrottleRule {
    int free_failures;
    std::chrono::seconds first_delay;
    std::chrono::seconds max_delay;
};

struct ThrottlePolicy {
    // One client address guessing one account's password.
    ThrottleRule per_pair{5, std::chrono::seconds(1), std::chrono::minutes(15)};
    // One client address trying many accounts; an office behind one address has many users.
    ThrottleRule per_address{50, std::chrono::seconds(1), std::chrono::minutes(15)};
    // Every address together on one account, the ceiling on a distributed guess: past its free
    // failures, an address that has already failed on the account waits up to a minute for each
    // further attempt. It never refuses for long, and never holds back an address that has not
    // failed on the account, such as the owner's.
    ThrottleRule per_account{20, std::chrono::seconds(1), std::chrono::minutes(1)};
    // Failures older than this, with nothing since, are forgotten.
    std::chrono::seconds forget_after{60 * 60};
    // Each of the three tables keeps at most this many counters and this many bytes of them.
    std::size_t max_entries = 100000;
    std::size_t max_bytes = 8u << 20;
};

// Failed sign-ins, counted per (account, client address), per client address and per account, so
// that a stranger's failures delay the stranger and not the owner signing in from elsewhere.
// An admitted attempt counts as failed until record_success says otherwise, so that attempts
// sent in parallel cannot all slip through before the first of them has failed.
//
// Counters are keyed by a keyed 64-bit digest of the account and the address, never by the texts
// themselves, so an entry's size does not depend on what a client sends. When a table is full,
// only counters that are neither delaying nor recent make room; an attempt that finds no room is
// counted on the table's shared overflow counter, so a flood of new names can never push out, and
// so reset, a counter that is slowing someone down.
class SignInThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SignInThrottle(ThrottlePolicy policy = {});

    // Zero when the attempt may go ahead (and is counted); else how long the client still has
    // to wait, and nothing is counted. `account` is the normalised address, `client` the
    // client's IP address as text.
    std::chrono::seconds admit(std::string_view account, std::string_view client,
                               Clock::time_point now);
    void record_success(std::string_view account, std::string_view client);

    // Counters held over all tables, overflow counters not included.
    std::size_t tracked() const;
    // What a table's counter costs at most: the entry, the hash node around it, its bucket.
    static constexpr std::size_t bytes_per_entry = 96;

  private:
    struct Counter {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point blocked_until;
    };
    class Table {
      public:
        Table(ThrottleRule rule, const ThrottlePolicy& policy);
        // The counter holding `key`'s recent failures (the shared overflow counter when the table
        // is full and the key has none of its own), or none.
        const Counter* find(std::uint64_t key, Clock::time_point now) const;
        std::chrono::seconds wait(std::uint64_t key, Clock::time_point now) const;
        void count_failure(std::uint64_t key, Clock::time_point now);
        void forget(std::uint64_t key);
        void uncount(std::uint64_t key);
        std::size_t size() const { return counters_.size(); }

      private:
        Counter* slot(std::uint64_t key, Clock::time_point now);
        bool is_live(const Counter& counter, Clock::time_point now) const;

        ThrottleRule rule_;
        std::chrono::seconds forget_after_;
        std::size_t capacity_;
        std::unordered_map<std::uint64_t, Counter> counters_;
        Counter overflow_;
    };

    std::uint64_t digest(char kind, std::string_view account, std::string_view client) const;

    mutable std::mutex mutex_;
    std::array<unsigned char, 16> key_{};
    Table pairs_;
    Table addresses_;
    Table accounts_;
};

// The client address as throttling counts it: IPv4 as it is, an IPv4-mapped IPv6 address as
// IPv4, and any other IPv6 address by its /64 network, which one subscriber usually holds whole.
// Absent when the text is not an IP address.
std::optional<std::string> throttle_address(std::string_view client);

// Checks a password against nothing, taking as long as a real check: a sign-in for an address
// without an account must not answer sooner than one for an account.
void verify_against_dummy(std::string_view password);

}  // namespace tarnvale::service::auth
