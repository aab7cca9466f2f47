#pragma once

#include <nlohmann/json.hpp>

#include "market/simulated/snapshot.hpp"
#include "market/simulated/universe.hpp"

namespace tarnvale::service::market {

// The summary modules as feeds send them: numbers wrapped as {raw, fmt}, save the few they send
// bare. Each agrees with the quote written from the same snapshot.
nlohmann::json summary_detail(const Instrument& in, const Snapshot& s);
nlohmann::json asset_profile(const Instrument& in);
nlohmann::json financial_data(const Instrument& in, const Snapshot& s);
nlohmann::json key_statistics(const Instrument& in, const Snapshot& s);
nlohmann::json recommendation_trend(const AnalystView& view);

}  // namespace tarnvale::service::market
