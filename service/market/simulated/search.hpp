#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "market/simulated/universe.hpp"

namespace tarnvale::service::market {

// The instruments' symbols and name words, made once: a search only compares the typed text with
// them and copies the results' records, which are serialised already.
class SearchIndex {
  public:
    explicit SearchIndex(const Universe& universe);

    // SearchResults for typed text: the exact symbol first, then symbols it begins, then
    // instruments each of whose typed words begins a word of the name; case is ignored,
    // surrounding space too.
    std::vector<nlohmann::json> results(std::string_view text, std::size_t limit) const;
    // The same results as one JSON array in text.
    void append_results_text(std::string& out, std::string_view text, std::size_t limit) const;

  private:
    struct Entry {
        std::string upper_symbol;
        std::vector<std::string> name_words;  // lower case, of the long and the short name
        nlohmann::json record;
        std::string text;  // the record serialised
    };
    std::vector<const Entry*> hits(std::string_view text, std::size_t limit) const;

    // Most traded first, as the feeds' own search ranks by interest, so that the hits of each
    // rank come out in order.
    std::vector<Entry> entries_;
};

}  // namespace tarnvale::service::market
