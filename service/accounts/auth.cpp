/*
 * Hashes and checks passwords, makes session tokens and slows down repeated failed sign-ins, with
 * libsodium doing the cryptography and the database holding the failure counters. A sign-in first
 * goes through admit, which books the attempt as a failure before any password is checked; a
 * correct password is then reported to record_success, which takes the booking back. Counters are
 * found by digests made with the key that open reads from the store, so instances on one store
 * arrive at the same names. initialise has to succeed first, because it readies libsodium and
 * fills the hash that verify_against_dummy works on.
 */
#include "accounts/auth.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>

namespace tarnvale::service::auth {

namespace {

// A hash with the parameters of every real one, of a password nobody knows, made at start-up.
std::string& dummy_hash() {
    // Built on first use and empty until initialise assigns it. Checking a password against an
    // empty text would fail at once, without the time a real check takes.
    static std::string hash;
    return hash;
}

}  // namespace

bool initialise() {
    // sodium_init answers 1 when the library is already set up, so a negative result alone is a
    // failure.
    if (sodium_init() < 0) return false;
    std::array<unsigned char, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    // The view carries its length because random bytes may include a zero, at which a C string
    // would end.
    auto hash = hash_password(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    if (!hash) return false;
    dummy_hash() = std::move(hash.value());
    return true;
}

Result<std::string> hash_password(std::string_view password) {
    // OWASP's Argon2id minimum is 19 MiB and 2 passes; libsodium's interactive level is
    // 2 passes over 64 MiB, which stays within a sign-in's time budget on this hardware.
    std::array<char, crypto_pwhash_STRBYTES> out{};
    // libsodium draws a new salt on each call, so one password hashed twice gives two different
    // texts. They cannot be compared directly; verify_password reads salt and cost back out of the
    // stored text.
    if (crypto_pwhash_str_alg(
            out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return Result<std::string>::failure("out of memory while hashing a password");
    }
    // The buffer is filled up with zeros; building the string from a pointer stops at the first of
    // them.
    return std::string(out.data());
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
    // One byte must stay free for the closing zero, so a longer text is refused before the copy
    // could run past the buffer.
    if (stored_hash.size() >= crypto_pwhash_STRBYTES) return false;
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    std::copy(stored_hash.begin(), stored_hash.end(), hash.begin());
    return crypto_pwhash_str_verify(hash.data(), password.data(), password.size()) == 0;
}

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    constexpr auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // 32 bytes become 43 characters, and the length macro adds one for the closing zero, 44 in
    // all. The resize below cuts the text back to 43.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.resize(text.find('\0'));
    return text;
}

// Unsalted and fast, unlike the password hash: the same token must give the same digest for its
// session to be found, and 32 random bytes leave nothing to guess from a word list.
std::string token_digest(std::string_view token) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()),
                       token.size());
    // Two digits a byte and a closing zero, 65 characters here; pop_back then drops the zero.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

namespace {

std::int64_t epoch_millis(SignInThrottle::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::int64_t millis(std::chrono::seconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A wait as the client is told it: whole seconds, rounded up.
std::chrono::seconds whole_seconds(std::int64_t ms) {
    // 1 ms gives 1 s and 1001 ms gives 2 s. Plain division would turn a wait under a second into
    // 0, which admit's caller reads as leave to go ahead.
    return std::chrono::seconds((ms + 999) / 1000);
}

// The values index the arrays of keys and counters, so their order must match the order in which
// keys() lists its digests.
enum Kind : std::size_t { per_pair, per_address, per_account };

}  // namespace

Result<SignInThrottle, db::Error> SignInThrottle::open(db::Database& db, ThrottlePolicy policy) {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> candidate{};
    crypto_shorthash_keygen(candidate.data());
    std::string hex(candidate.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), candidate.data(), candidate.size());
    hex.pop_back();
    // The store's answer may differ from the candidate offered, so the key is decoded from the
    // answer. Instances that used their own candidates would count the same client under different
    // names.
    auto stored = db.shared_secret("sign-in-throttle-key", hex);
    if (!stored) return fail(stored.error());
    std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
    std::size_t length = 0;
    // sodium_hex2bin fails on characters that are not hex and on a text too long for the key, but
    // accepts a shorter one, hence the length test beside it.
    if (sodium_hex2bin(key.data(), key.size(), stored->data(), stored->size(), nullptr, &length,
                       nullptr) != 0 ||
        length != key.size()) {
        return fail(db::Error{"the stored sign-in throttle key is not 16 bytes in hex"});
    }
    return SignInThrottle(db, policy, key);
}

// The tighter of the two limits sets the capacity: by default 8 MiB at 160 bytes each gives 52428
// counters, fewer than the 100000 allowed. The floor of 1 keeps a very small policy from leaving
// no room at all.
SignInThrottle::SignInThrottle(db::Database& db, ThrottlePolicy policy,
                               std::array<unsigned char, 16> key)
    : db_(&db),
      policy_(policy),
      capacity_(static_cast<std::int64_t>(std::max<std::size_t>(
          1, std::min(policy.max_entries, policy.max_bytes / bytes_per_entry)))),
      key_(key) {}

std::string SignInThrottle::digest(char kind, std::string_view account,
                                   std::string_view client) const {
    std::string input;
    input.reserve(2 + account.size() + client.size());
    input.push_back(kind);
    input.append(account);
    // The zero byte marks where the account ends; without it "ab" with "c" and "a" with "bc" would
    // be hashed as the same text.
    input.push_back('\0');
    input.append(client);
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     key_.data());
    std::string hex(out.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), out.data(), out.size());
    hex.pop_back();
    return hex;
}

db::CounterKeys SignInThrottle::keys(std::string_view account, std::string_view client) const {
    // Clients whose address cannot be read share one name, and so one set of counters.
    const std::string from = throttle_address(client).value_or("unknown");
    return {digest('p', account, from), digest('c', {}, from), digest('a', account, {})};
}

const ThrottleRule& SignInThrottle::rule(std::size_t kind) const {
    if (kind == per_pair) return policy_.per_pair;
    if (kind == per_address) return policy_.per_address;
    return policy_.per_account;
}

// A block still running keeps a counter live whatever its age. Otherwise it lives while its last
// failure is at most forget_after old, with the limit itself included.
bool SignInThrottle::is_live(const db::Counter& counter, std::int64_t now) const {
    return counter.blocked_until > now ||
           now - counter.last_failure <= millis(policy_.forget_after);
}

std::optional<db::Counter> SignInThrottle::recent(const db::CounterView& view, std::size_t kind,
                                                  std::int64_t now) const {
    std::optional<db::Counter> counter = view.found[kind].own;
    // While the table has room, a key without its own counter simply has no failures; the shared
    // one speaks for it just when the table is full.
    if (!counter && view.held[kind] >= capacity_) counter = view.found[kind].shared;
    if (counter && counter->failures > 0 && is_live(*counter, now)) return counter;
    return std::nullopt;
}

std::int64_t SignInThrottle::wait(const db::CounterView& view, std::size_t kind,
                                  std::int64_t now) const {
    const auto counter = recent(view, kind, now);
    if (!counter || counter->blocked_until <= now) return 0;
    return counter->blocked_until - now;
}

std::int64_t SignInThrottle::waiting(const db::CounterView& view, std::int64_t now) const {
    std::int64_t longest = std::max(wait(view, per_pair, now), wait(view, per_address, now));
    // The account-wide delay holds back only addresses that have failed on this account.
    if (recent(view, per_pair, now)) longest = std::max(longest, wait(view, per_account, now));
    return longest;
}

db::Counter SignInThrottle::counted(db::Counter counter, const ThrottleRule& rule,
                                    std::int64_t now) const {
    if (counter.failures > 0 && !is_live(counter, now)) counter = db::Counter{};
    ++counter.failures;
    counter.last_failure = now;
    // With five free failures and a first delay of 1 s, the sixth failure gives over = 1 and a
    // wait of 1 s, the seventh 2 s, the fifteenth 512 s. The sixteenth would give 1024 s and is
    // cut to the 900 s ceiling. Past 30 the shift is skipped and the ceiling applies directly,
    // which bounds the shift.
    const std::int64_t over = counter.failures - rule.free_failures;
    if (over > 0) {
        std::chrono::seconds delay = rule.max_delay;
        if (over <= 30) {
            delay = std::min(rule.max_delay,
                             std::chrono::seconds(rule.first_delay.count() << (over - 1)));
        }
        counter.blocked_until = now + millis(delay);
    }
    return counter;
}

db::Answer<std::chrono::seconds> SignInThrottle::admit(std::string_view account,
                                                       std::string_view client,
                                                       Clock::time_point at) {
    const db::CounterKeys names = keys(account, client);
    const std::int64_t now = epoch_millis(at);
    auto seen = db_->peek_sign_in_counters(names);
    if (!seen) return fail(seen.error());
    if (const auto ms = waiting(*seen, now); ms > 0) return whole_seconds(ms);

    auto step = db_->sign_in_counters();
    if (!step) return fail(step.error());
    // A reference into what step owns, so step has to outlive its use.
    db::CounterStep& counters = **step;
    auto held = counters.read(names);
    if (!held) return fail(held.error());
    // Another step may have counted since the look above; nothing is counted on a refusal.
    if (const auto ms = waiting(*held, now); ms > 0) return whole_seconds(ms);

    for (std::size_t kind = 0; kind < db::counter_kinds; ++kind) {
        const db::HeldCounter& found = held->found[kind];
        if (!found.own && counters.held(kind) >= capacity_) {
            // The two times passed are the ones is_live tests against. The held count is read
            // again below because the sweep may have made room.
            auto swept = counters.sweep(kind, now, now - millis(policy_.forget_after));
            if (!swept) return fail(swept.error());
        }
        const bool own = found.own || counters.held(kind) < capacity_;
        // A new key with room starts from a blank counter; without room it carries on the shared
        // one, which is written under an empty name.
        const db::Counter before = own ? found.own.value_or(db::Counter{}) : found.shared;
        auto written = counters.write(kind, own ? names[kind] : std::string(),
                                      counted(before, rule(kind), now));
        if (!written) return fail(written.error());
    }
    // Zero is answered after a successful commit, so an attempt that could not be counted is not
    // let through.
    if (auto committed = counters.commit(); !committed) return fail(committed.error());
    return std::chrono::seconds(0);
}

db::Done SignInThrottle::record_success(std::string_view account, std::string_view client) {
    const db::CounterKeys names = keys(account, client);
    auto step = db_->sign_in_counters();
    if (!step) return fail(step.error());
    db::CounterStep& counters = **step;
    auto held = counters.read(names);
    if (!held) return fail(held.error());
    // The attempt was counted as a failure when it was admitted; a success undoes that count, and
    // only the pair starts over, so that signing in to one's own account does not clear an
    // address's or an account's record of other failures.
    if (auto removed = counters.remove(per_pair, names[per_pair]); !removed) return removed;
    for (std::size_t kind : {per_address, per_account}) {
        const auto& own = held->found[kind].own;
        // The counter may be gone or started over since admit, so a missing one is passed over and
        // the count does not drop below zero.
        if (!own || own->failures <= 0) continue;
        db::Counter uncounted = *own;
        --uncounted.failures;
        if (auto written = counters.write(kind, names[kind], uncounted); !written) return written;
    }
    return counters.commit();
}

std::optional<std::string> throttle_address(std::string_view client) {
    const std::string text(client);
    std::array<unsigned char, 16> bytes{};
    std::array<char, INET6_ADDRSTRLEN> out{};
    // Reading the text and writing it back gives one spelling per address, so different ways of
    // writing it share a counter.
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        inet_ntop(AF_INET, bytes.data(), out.data(), out.size());
        return std::string(out.data());
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped.begin(), mapped.end(), bytes.begin())) {
        inet_ntop(AF_INET, bytes.data() + 12, out.data(), out.size());
        return std::string(out.data());
    }
    // Clearing the last 8 of 16 bytes leaves the 64-bit network, so hosts that differ in the lower
    // half get the same text.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    inet_ntop(AF_INET6, bytes.data(), out.data(), out.size());
    return std::string(out.data()) + "/64";
}

// The result is dropped because the time spent is the purpose. The dummy hash has the cost
// settings of real ones, so the check takes as many passes and as much memory.
void verify_against_dummy(std::string_view password) { verify_password(dummy_hash(), password); }

}  // namespace tarnvale::service::auth
