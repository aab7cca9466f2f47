#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

// What a ticker symbol may be, decided once for the whole service: the market routes of both
// providers and the account routes that store symbols all go by it, so that a spelling one of
// them accepts is never refused or read differently by another. Header-only, so that the
// accounts need not link a market.
namespace tarnvale::service::market {

inline constexpr std::size_t kMaxSymbolLength = 32;

// Trimmed and upper-cased; absent when empty, too long, or holding anything but printable ASCII
// or a comma. Tickers are ASCII (a query value may carry bytes that are not UTF-8 at all, or a
// NUL that no store can keep), and a comma separates the symbols of a batch.
inline std::optional<std::string> normalise_symbol(std::string_view text) {
    const std::string_view trimmed = trim_ascii_whitespace(text);
    if (trimmed.empty() || trimmed.size() > kMaxSymbolLength) return std::nullopt;
    for (const char c : trimmed) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == ',') return std::nullopt;
    }
    return upper_ascii(trimmed);
}

// A symbol as a client spelled it, which its record carries back, and its normal form, which
// every lookup goes by.
struct AskedSymbol {
    std::string asked;
    std::string key;
};

// The symbols of a batch that have a normal form, in the order asked; the others are left out
// as symbols without data are, so that one bad key never costs the others their answer.
inline std::vector<AskedSymbol> asked_symbols(const std::vector<std::string>& texts) {
    std::vector<AskedSymbol> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        if (auto key = normalise_symbol(text)) out.push_back({text, std::move(*key)});
    }
    return out;
}

}  // namespace tarnvale::service::market
