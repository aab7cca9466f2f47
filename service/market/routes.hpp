#pragma once

#include <memory>

#include "api.hpp"
#include "market/provider.hpp"

namespace tarnvale::service::market {

// Quotes, batch quotes, charts, summaries, search, movers, news and articles under /api/.
void register_market_routes(Router& router, std::shared_ptr<const MarketProvider> provider);

}  // namespace tarnvale::service::market
