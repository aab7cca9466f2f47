/*
 * Hashes and checks passwords, makes session tokens, and slows down repeated failed sign-ins.
 * initialise() comes first: it readies libsodium and makes the hash that verify_against_dummy
 * spends its time on. For a sign-in, admit() is called before the password check and counts the
 * attempt as failed; record_success() afterwards takes that back. The throttle keeps three tables,
 * per pair of account and address, per address and per account, under one mutex, and the tables
 * themselves do no locking.
 */
#include "auth.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnvale::service::auth {

namespace {

// A hash with the parameters of every real one, of a password nobody knows, made at start-up.
std::string& dummy_hash() {
    // Written by initialise() and only read after that, so it needs no lock as long as start-up
    // finishes before requests are served.
    static std::string hash;
    return hash;
}

}  // namespace

bool initialise() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return false;
    std::array<unsigned char, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    // Going through hash_password gives the dummy the same cost as real hashes, even if the
    // parameters are changed there later.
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
    // The call draws a random salt each time, so equal passwords give different strings and can be
    // compared only through verify_password.
    if (crypto_pwhash_str_alg(
            out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return Result<std::string>::failure("out of memory while hashing a password");
    }
    // Copies up to the terminating zero and leaves out the padding after it.
    return std::string(out.data());
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
    // libsodium reads the hash as a zero-terminated string. A text that would fill the whole
    // buffer leaves no room for the zero and is refused; a shorter one is ended by the zeros
    // already in the array.
    if (stored_hash.size() >= crypto_pwhash_STRBYTES) return false;
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    std::copy(stored_hash.begin(), stored_hash.end(), hash.begin());
    return crypto_pwhash_str_verify(hash.data(), password.data(), password.size()) == 0;
}

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    constexpr auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    // The encoded length includes a terminating zero: 32 bytes make 43 characters in a buffer of
    // 44, and this cuts the text back to 43.
    text.resize(text.find('\0'));
    return text;
}

// No salt goes in, so the same token always gives the same digest and a session can be looked up
// by it.
std::string token_digest(std::string_view token) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()),
                       token.size());
    // sodium_bin2hex also writes a terminating zero, hence 65 characters here and 64 after
    // pop_back.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

// The tighter limit wins: by default 8 MiB / 96 is 87381 counters, fewer than the 100000 of
// max_entries. The floor of 1 keeps a tiny policy from leaving no room for any key.
SignInThrottle::Table::Table(ThrottleRule rule, const ThrottlePolicy& policy)
    : rule_(rule),
      forget_after_(policy.forget_after),
      capacity_(std::max<std::size_t>(
          1, std::min(policy.max_entries, policy.max_bytes / bytes_per_entry))) {}

bool SignInThrottle::Table::is_live(const Counter& counter, Clock::time_point now) const {
    // A delay still running keeps a counter alive even when the policy's forget_after is shorter
    // than its delays.
    return counter.blocked_until > now || now - counter.last_failure <= forget_after_;
}

const SignInThrottle::Counter* SignInThrottle::Table::find(std::uint64_t key,
                                                           Clock::time_point now) const {
    const Counter* counter = nullptr;
    if (auto it = counters_.find(key); it != counters_.end()) {
        counter = &it->second;
    } else if (counters_.size() >= capacity_) {
        counter = &overflow_;
    }
    // A count of zero is treated as no counter. That covers an overflow counter nobody has used
    // and an entry that uncount() has brought back to zero.
    return counter && counter->failures > 0 && is_live(*counter, now) ? counter : nullptr;
}

std::chrono::seconds SignInThrottle::Table::wait(std::uint64_t key, Clock::time_point now) const {
    const Counter* counter = find(key, now);
    if (!counter || counter->blocked_until <= now) return std::chrono::seconds(0);
    // Rounds up, because zero means "go ahead": 200 ms left must be reported as 1 second.
    return std::chrono::ceil<std::chrono::seconds>(counter->blocked_until - now);
}

SignInThrottle::Counter* SignInThrottle::Table::slot(std::uint64_t key, Clock::time_point now) {
    if (auto it = counters_.find(key); it != counters_.end()) return &it->second;
    if (counters_.size() >= capacity_) {
        // The sweep walks the whole table, so it runs only when a new key finds the table full.
        std::erase_if(counters_, [&](const auto& item) { return !is_live(item.second, now); });
    }
    if (counters_.size() >= capacity_) return &overflow_;
    return &counters_[key];
}

void SignInThrottle::Table::count_failure(std::uint64_t key, Clock::time_point now) {
    Counter& counter = *slot(key, now);
    // An expired counter starts from zero again, so old failures do not use up the free ones.
    if (counter.failures > 0 && !is_live(counter, now)) counter = Counter{};
    ++counter.failures;
    counter.last_failure = now;
    // With 5 free failures and a first delay of 1 second, the 6th failure blocks for 1 second, the
    // 7th for 2 and the 10th for 16. The 16th would give 1024 and is held to the ceiling of 900.
    const int over = counter.failures - rule_.free_failures;
    if (over > 0) {
        std::chrono::seconds delay = rule_.max_delay;
        // Bounds the shift, which would overflow for a long run of failures; past 30 the ceiling
        // applies directly.
        if (over <= 30) {
            delay = std::min(rule_.max_delay,
                             std::chrono::seconds(rule_.first_delay.count() << (over - 1)));
        }
        counter.blocked_until = now + delay;
    }
}

void SignInThrottle::Table::forget(std::uint64_t key) { counters_.erase(key); }

void SignInThrottle::Table::uncount(std::uint64_t key) {
    // The test for a positive count keeps a repeated success from taking it below zero. A key
    // without an entry of its own is left alone, and so is the overflow counter.
    if (auto it = counters_.find(key); it != counters_.end() && it->second.failures > 0) {
        --it->second.failures;
    }
}

SignInThrottle::SignInThrottle(ThrottlePolicy policy)
    : pairs_(policy.per_pair, policy),
      addresses_(policy.per_address, policy),
      accounts_(policy.per_account, policy) {
    // A new random key for each object, so digests mean nothing outside it or after a restart.
    crypto_shorthash_keygen(key_.data());
}

// The kind letter keeps the three uses apart. The zero byte marks where the account ends, so "ab"
// with "c" and "a" with "bc" give different inputs.
std::uint64_t SignInThrottle::digest(char kind, std::string_view account,
                                     std::string_view client) const {
    std::string input;
    input.reserve(2 + account.size() + client.size());
    input.push_back(kind);
    input.append(account);
    input.push_back('\0');
    input.append(client);
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     key_.data());
    std::uint64_t value = 0;
    std::memcpy(&value, out.data(), sizeof value);
    return value;
}

std::chrono::seconds SignInThrottle::admit(std::string_view account, std::string_view client,
                                           Clock::time_point now) {
    // Clients whose address cannot be read share the one name "unknown", and so share their
    // counters.
    const std::string address = throttle_address(client).value_or("unknown");
    const std::uint64_t pair = digest('p', account, address);
    const std::uint64_t from = digest('c', {}, address);
    const std::uint64_t whole = digest('a', account, {});
    // Checking and counting happen under one lock, so two parallel attempts cannot both pass on
    // the same count.
    std::lock_guard lock(mutex_);
    std::chrono::seconds wait = std::max(pairs_.wait(pair, now), addresses_.wait(from, now));
    // The account-wide delay holds back only addresses that have failed on this account.
    if (pairs_.find(pair, now)) wait = std::max(wait, accounts_.wait(whole, now));
    // Returning before any count means that retrying too early does not lengthen the wait.
    if (wait.count() > 0) return wait;
    pairs_.count_failure(pair, now);
    addresses_.count_failure(from, now);
    accounts_.count_failure(whole, now);
    return std::chrono::seconds(0);
}

void SignInThrottle::record_success(std::string_view account, std::string_view client) {
    // Must derive the address and the three digests exactly as admit() does, or it would miss the
    // counters raised there.
    const std::string address = throttle_address(client).value_or("unknown");
    const std::uint64_t pair = digest('p', account, address);
    const std::uint64_t from = digest('c', {}, address);
    const std::uint64_t whole = digest('a', account, {});
    std::lock_guard lock(mutex_);
    // The attempt was counted as a failure when it was admitted; a success undoes that count, and
    // only the pair starts over, so that signing in to one's own account does not clear an
    // address's or an account's record of other failures.
    pairs_.forget(pair);
    addresses_.uncount(from);
    accounts_.uncount(whole);
}

std::size_t SignInThrottle::tracked() const {
    std::lock_guard lock(mutex_);
    return pairs_.size() + addresses_.size() + accounts_.size();
}

std::optional<std::string> throttle_address(std::string_view client) {
    // inet_pton needs a zero-terminated string, which a view does not promise.
    const std::string text(client);
    std::array<unsigned char, 16> bytes{};
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        inet_ntop(AF_INET, bytes.data(), out.data(), out.size());
        return std::string(out.data());
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    // These 12 bytes open an IPv4-mapped address, and the IPv4 address is the 4 bytes after them.
    // Reducing it to IPv4 gives a client one counter whichever form its address arrives in.
    constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped.begin(), mapped.end(), bytes.begin())) {
        inet_ntop(AF_INET, bytes.data() + 12, out.data(), out.size());
        return std::string(out.data());
    }
    // Clears the lower 64 bits, so all hosts of one /64 network come out as the same text.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    inet_ntop(AF_INET6, bytes.data(), out.data(), out.size());
    return std::string(out.data()) + "/64";
}

// The result is dropped, as only the time spent matters.
void verify_against_dummy(std::string_view password) { verify_password(dummy_hash(), password); }

}  // namespace tarnvale::service::auth
