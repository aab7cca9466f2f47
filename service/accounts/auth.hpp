#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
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
// The counters live in the accounts store, and each step that counts reads and writes them while
// every other step, on any instance, waits: a client that spreads its attempts over many
// instances is counted as by one. An attempt that its counters as last stored already hold back
// is refused without waiting, so a flood of refused attempts does not queue up the others.
// Times are wall-clock times, which the instances share.
//
// Counters are keyed by a keyed 64-bit digest of the account and the address, never by the texts
// themselves, so a stored counter's size does not depend on what a client sends, and the store
// holds no client address. The key is chosen by the first instance on a store and kept in it.
// When a table is full, only counters that are neither delaying nor recent make room; an attempt
// that finds no room is counted on the table's shared overflow counter, so a flood of new names
// can never push out, and so reset, a counter that is slowing someone down.
class SignInThrottle {
  public:
    using Clock = std::chrono::system_clock;

    // Reads the store's digest key, choosing it when the store has none yet.
    static Result<SignInThrottle, db::Error> open(db::Database& db, ThrottlePolicy policy = {});

    // Zero when the attempt may go ahead (and is counted); else how long the client still has
    // to wait, and nothing is counted. `account` is the normalised address, `client` the
    // client's IP address as text.
    db::Answer<std::chrono::seconds> admit(std::string_view account, std::string_view client,
                                           Clock::time_point now);
    db::Done record_success(std::string_view account, std::string_view client);

    // What a stored counter costs at most: its row, PostgreSQL's tuple header included, and its
    // entries in the key's index and the age index.
    static constexpr std::size_t bytes_per_entry = 160;

  private:
    SignInThrottle(db::Database& db, ThrottlePolicy policy, std::array<unsigned char, 16> key);

    db::CounterKeys keys(std::string_view account, std::string_view client) const;
    std::string digest(char kind, std::string_view account, std::string_view client) const;
    const ThrottleRule& rule(std::size_t kind) const;
    bool is_live(const db::Counter& counter, std::int64_t now) const;
    // The counter of the kind holding a key's recent failures (the shared overflow counter when
    // the table is full and the key has none of its own), or none.
    std::optional<db::Counter> recent(const db::CounterView& view, std::size_t kind,
                                      std::int64_t now) const;
    std::int64_t wait(const db::CounterView& view, std::size_t kind, std::int64_t now) const;
    // Milliseconds the attempt must wait, by the strictest of its counters.
    std::int64_t waiting(const db::CounterView& view, std::int64_t now) const;
    db::Counter counted(db::Counter counter, const ThrottleRule& rule, std::int64_t now) const;

    db::Database* db_;
    ThrottlePolicy policy_;
    std::int64_t capacity_;
    std::array<unsigned char, 16> key_{};
};

// The client address as throttling counts it: IPv4 as it is, an IPv4-mapped IPv6 address as
// IPv4, and any other IPv6 address by its /64 network, which one subscriber usually holds whole.
// Absent when the text is not an IP address.
std::optional<std::string> throttle_address(std::string_view client);

// Checks a password against nothing, taking as long as a real check: a sign-in for an address
// without an account must not answer sooner than one for an account.
void verify_against_dummy(std::string_view password);

}  // namespace tarnvale::service::auth
