/*
 * Keeps answers under string keys in a map whose slots point into a recency list, so a lookup and
 * its move to the front both take constant time. Storing under a key replaces the old entry, then
 * evicts from the back of the list until both bounds hold. Flights is separate from the cache: it
 * carries only the news that a fetch has ended, not its answer, so an answer must be stored before
 * its flight is landed.
 */
#include "market/upstream/cache.hpp"

#include "http/api.hpp"

namespace tarnvale::service::market::upstream {

// The bookkeeping of an entry beside its texts: list node, map slot, key, json tree.
constexpr std::size_t kEntryOverhead = 256;

Cache::Cache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(std::max<std::size_t>(max_entries, 1)), max_bytes_(max_bytes) {}

// Stale entries are returned too, so the caller has to ask fresh(). The shared pointer keeps the
// entry alive even if it is evicted meanwhile.
std::shared_ptr<const CacheEntry> Cache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    return find_locked(key);
}

std::vector<std::shared_ptr<const CacheEntry>> Cache::find_all(
    const std::vector<std::string>& keys) {
    std::vector<std::shared_ptr<const CacheEntry>> out;
    out.reserve(keys.size());
    std::lock_guard lock(mutex_);
    // An empty key gets a null in its place, so results line up with `keys` by position.
    for (const auto& key : keys) out.push_back(key.empty() ? nullptr : find_locked(key));
    return out;
}

std::shared_ptr<const CacheEntry> Cache::find_locked(const std::string& key) {
    const auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    // Splicing relinks the node without copying it, so the iterator held in the slot stays valid.
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.entry;
}

void Cache::store(const std::string& key, std::optional<nlohmann::json> value,
                  SteadyClock::duration freshness,
                  std::optional<SteadyClock::time_point> left_out_since) {
    // Built before the lock is taken, so serialising a large tree holds up no other reader. A
    // 10-byte key with 1000 bytes of text counts as 256 + 20 + 4000 = 4276 bytes.
    auto entry = std::make_shared<CacheEntry>();
    entry->text = value ? serialise_json(*value) : std::string();
    // A parsed tree takes several times the bytes of its text.
    entry->bytes = kEntryOverhead + key.size() * 2 + entry->text.size() * 4;
    entry->value = std::move(value);
    entry->fresh_until = SteadyClock::now() + freshness;
    entry->left_out_since = left_out_since;

    std::lock_guard lock(mutex_);
    if (const auto it = slots_.find(key); it != slots_.end()) {
        bytes_ -= it->second.entry->bytes;
        order_.erase(it->second.position);
        slots_.erase(it);
    }
    // The old entry is already gone here, so an oversized answer leaves the key without any entry.
    if (entry->bytes > max_bytes_) return;
    order_.push_front(key);
    bytes_ += entry->bytes;
    slots_.emplace(key, Slot{std::move(entry), order_.begin()});
    // Stops before reaching the new entry, which fits both bounds when alone.
    while (slots_.size() > max_entries_ || bytes_ > max_bytes_) {
        const auto last = slots_.find(order_.back());
        bytes_ -= last->second.entry->bytes;
        slots_.erase(last);
        order_.pop_back();
    }
}

std::size_t Cache::entries() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::size_t Cache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

Bridged bridge_gap(const CacheEntry* last, SteadyClock::time_point now,
                   SteadyClock::duration bound) {
    if (!last || !last->value) return {};
    // The first omission starts the clock at `now`; later ones keep the stored start. With a bound
    // of 10 minutes, a key first left out at 12:00 is bridged at 12:05 and dropped at 12:10.
    const auto since = last->left_out_since.value_or(now);
    if (now - since >= bound) return {};
    return {last->value, since};
}

std::vector<std::shared_ptr<Flights::Flight>> Flights::join(
    const std::vector<std::string>& keys, std::shared_ptr<Flight>& started,
    std::vector<std::string>& started_keys) {
    std::vector<std::shared_ptr<Flight>> flights;
    started.reset();
    started_keys.clear();
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
        // A key repeated in `keys` finds the slot its first occurrence filled, so it is listed
        // once in `started_keys`.
        auto& slot = running_[key];
        if (!slot) {
            if (!started) started = std::make_shared<Flight>();
            slot = started;
            started_keys.push_back(key);
        }
        flights.push_back(slot);
    }
    return flights;
}

void Flights::land(const std::shared_ptr<Flight>& flight, const std::vector<std::string>& keys) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& key : keys) {
            const auto it = running_.find(key);
            // The key may belong to a newer flight by now, which must stay registered.
            if (it != running_.end() && it->second == flight) running_.erase(it);
        }
    }
    {
        std::lock_guard lock(flight->mutex);
        // Set under the mutex, or a waiter that has just tested `done` could miss the wake-up and
        // sleep until its deadline.
        flight->done = true;
    }
    flight->landed.notify_all();
}

void Flights::wait(Flight& flight, SteadyClock::time_point deadline) {
    std::unique_lock lock(flight.mutex);
    flight.landed.wait_until(lock, deadline, [&] { return flight.done; });
}

}  // namespace tarnvale::service::market::upstream
