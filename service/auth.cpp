#include "auth.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace tarnvale::service::auth {

bool initialise() { return sodium_init() >= 0; }

Result<std::string> hash_password(std::string_view password) {
    // OWASP's Argon2id minimum is 19 MiB and 2 passes; libsodium's interactive level is
    // 2 passes over 64 MiB, which stays within a sign-in's time budget on this hardware.
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str_alg(
            out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return Result<std::string>::failure("out of memory while hashing a password");
    }
    return std::string(out.data());
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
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
    text.resize(text.find('\0'));
    return text;
}

std::string token_digest(std::string_view token) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()),
                       token.size());
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

SignInThrottle::SignInThrottle(ThrottlePolicy policy) : policy_(policy) {}

std::chrono::seconds SignInThrottle::admit(const std::string& account, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(account); it != entries_.end() && it->second.blocked_until > now) {
        return std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - now);
    }
    if (entries_.size() >= policy_.max_tracked) forget_stale(now);
    Entry& entry = entries_[account];
    if (entry.failures > 0 && now - entry.last_failure > policy_.forget_after) entry = Entry{};
    ++entry.failures;
    entry.last_failure = now;
    const int over = entry.failures - policy_.free_failures;
    if (over > 0) {
        std::chrono::seconds delay = policy_.max_delay;
        if (over <= 30) {
            delay = std::min(policy_.max_delay,
                             std::chrono::seconds(policy_.first_delay.count() << (over - 1)));
        }
        entry.blocked_until = now + delay;
    }
    return std::chrono::seconds(0);
}

void SignInThrottle::record_success(const std::string& account) {
    std::lock_guard lock(mutex_);
    entries_.erase(account);
}

void SignInThrottle::forget_stale(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& item) {
        return item.second.blocked_until <= now &&
               now - item.second.last_failure > policy_.forget_after;
    });
    // Under a flood of distinct names nothing may be stale yet; those not delayed make room.
    if (entries_.size() >= policy_.max_tracked) {
        std::erase_if(entries_, [&](const auto& item) { return item.second.blocked_until <= now; });
    }
}

}  // namespace tarnvale::service::auth
