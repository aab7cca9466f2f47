#pragma once

#include <memory>
#include <string_view>

#include "http/router.hpp"
#include "market/provider.hpp"

namespace tarnvale::service::market {

// Quotes, batch quotes, charts, summaries, search, movers, news and articles under /api/.
void register_market_routes(Router& router, std::shared_ptr<const MarketProvider> provider);
// GET /api/status: which market the service serves ("simulated" or "upstream") and its version,
// so the interface can say where its figures come from.
void register_status_route(Router& router, std::string_view market, std::string_view version);

}  // namespace tarnvale::service::market
