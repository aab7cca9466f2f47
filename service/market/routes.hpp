#pragma once

#include <memory>

#include "market/provider.hpp"
#include "router.hpp"

namespace tarnvale::service::market {

// Quotes, batch quotes, charts, summaries, search, movers, news and articles under /api/.
void register_market_routes(Router& router, std::shared_ptr<const MarketProvider> provider);

}  // namespace tarnvale::service::market
