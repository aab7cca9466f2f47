#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "market/simulated/universe.hpp"

namespace tarnvale::service::market {

// Generated headlines and article bodies. Each stream (the market's, and one per instrument)
// publishes one story per slot of time at a hashed moment inside the slot, so the stories, their
// order and their uuids follow from the stream and the clock alone. A uuid names its stream and
// slot and carries a check, so an article is rebuilt from its uuid without any stored state.
class NewsDesk {
  public:
    explicit NewsDesk(const Universe& universe) : universe_(universe) {}

    // Newest first, published at or before `now`.
    std::vector<nlohmann::json> market_news(std::int64_t now, std::size_t limit) const;
    std::vector<nlohmann::json> instrument_news(const Instrument& instrument, std::int64_t now,
                                                std::size_t limit) const;
    // {item, article}; absent for a malformed, unknown or not yet published uuid.
    std::optional<nlohmann::json> article(std::string_view uuid, std::int64_t now) const;

  private:
    struct Story;
    std::vector<nlohmann::json> stream_news(const Instrument* instrument, std::int64_t now,
                                            std::size_t limit) const;
    Story story(const Instrument* instrument, std::int64_t slot) const;
    nlohmann::json item_record(const Story& story) const;
    nlohmann::json article_record(const Story& story) const;

    const Universe& universe_;
};

}  // namespace tarnvale::service::market
