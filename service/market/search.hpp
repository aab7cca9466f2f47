#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "market/universe.hpp"

namespace tarnvale::service::market {

// SearchResults for typed text: the exact symbol first, then symbols it begins, then instruments
// each of whose typed words begins a word of the name; case is ignored, surrounding space too.
std::vector<nlohmann::json> search_universe(const Universe& universe, std::string_view text,
                                            std::size_t limit);

}  // namespace tarnvale::service::market
