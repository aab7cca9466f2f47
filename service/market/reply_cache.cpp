#include "market/reply_cache.hpp"

#include <mutex>

namespace tarnvale::service::market {

std::shared_ptr<const std::string> ReplyCache::find(const std::string& key,
                                                    std::int64_t moment) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.moment != moment) return nullptr;
    return it->second.text;
}

void ReplyCache::keep(std::string key, std::int64_t moment,
                      std::shared_ptr<const std::string> text) {
    std::unique_lock lock(mutex_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= cost(it->first, it->second);
        entries_.erase(it);
    }
    Entry entry{moment, std::move(text)};
    const std::size_t needed = cost(key, entry);
    // One sweep a moment: once the others' texts are gone, a full budget is the moment's own,
    // and a stream of new keys must not make every request walk all the kept ones.
    if (bytes_ + needed > budget_ && swept_ != moment) {
        std::erase_if(entries_, [&](const auto& kept) {
            if (kept.second.moment == moment) return false;
            bytes_ -= cost(kept.first, kept.second);
            return true;
        });
        swept_ = moment;
    }
    if (bytes_ + needed > budget_) return;
    bytes_ += needed;
    entries_.emplace(std::move(key), std::move(entry));
}

}  // namespace tarnvale::service::market
