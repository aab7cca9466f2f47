#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tarnvale::service::market {

// Reply texts, each kept for the moment of the market it was made at and served only within that
// moment. Memory is bounded by a budget of bytes: texts of past moments make room first, and a text
// that still does not fit is not kept. Safe to use from many threads at once.
class ReplyCache {
  public:
    explicit ReplyCache(std::size_t byte_budget) : budget_(byte_budget) {}

    // The text kept for `key` at `moment`, or null.
    std::shared_ptr<const std::string> find(const std::string& key, std::int64_t moment) const;
    void keep(std::string key, std::int64_t moment, std::shared_ptr<const std::string> text);

  private:
    struct Entry {
        std::int64_t moment;
        std::shared_ptr<const std::string> text;
    };
    static std::size_t cost(const std::string& key, const Entry& entry) {
        return key.size() + entry.text->size();
    }

    const std::size_t budget_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    // The moment whose keeping last swept out the texts of every other.
    std::int64_t swept_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace tarnvale::service::market
