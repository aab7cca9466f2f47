/*
 * Bounds how much of an upstream answer is taken in. json_within runs nlohmann's SAX parser over
 * the text with a Counter that stores no values and ends the parse by returning false. Points that
 * are already parsed go another way: chart_points_cap gives the number to keep for a range, and
 * thinned picks that many.
 */
#include "market/upstream/limits.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tarnvale::service::market::upstream {
namespace {

using nlohmann::json;

constexpr std::size_t kDeepest = 64;

// Counts as the parser reads, and stops it the moment a bound is passed, so that nothing is
// built and nothing past the bound is read.
class Counter final : public json::json_sax_t {
  public:
    explicit Counter(std::size_t most) : most_(most) {}

    bool null() override { return count(); }
    bool boolean(bool) override { return count(); }
    bool number_integer(json::number_integer_t) override { return count(); }
    bool number_unsigned(json::number_unsigned_t) override { return count(); }
    bool number_float(json::number_float_t, const json::string_t&) override { return count(); }
    bool string(json::string_t&) override { return count(); }
    bool binary(json::binary_t&) override { return count(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(json::string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) override {
        return false;
    }

  private:
    bool count() { return ++values_ <= most_; }
    // An object or array costs one value and one level: [[1]] counts three values at depth two.
    // Keys are free.
    bool open() { return ++depth_ <= kDeepest && count(); }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t most_;
    std::size_t values_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

bool json_within(std::string_view text, std::size_t most_values) {
    Counter counter(most_values);
    // The true asks for the whole text to be one value, so anything but whitespace after it fails;
    // the false refuses comments.
    return json::sax_parse(text, &counter, json::input_format_t::json, true, false);
}

std::size_t chart_points_cap(std::string_view range) {
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 7> kCaps = {{
        {"1d", 300},
        {"5d", 500},
        {"1mo", 1500},
        {"6mo", 200},
        {"1y", 400},
        {"5y", 300},
        {"max", 1500},
    }};
    for (const auto& [name, cap] : kCaps) {
        if (name == range) return cap;
    }
    return 400;
}

std::vector<json> thinned(std::vector<json> points, std::size_t most) {
    if (points.size() <= most || most == 0) return points;
    if (most == 1) return {std::move(points.back())};
    std::vector<json> out;
    out.reserve(most);
    const std::size_t last = points.size() - 1;
    for (std::size_t i = 0; i < most; ++i) {
        // With 5 points and `most` 3, `last` is 4 and the indices are 0, 2 and 4. As `most` is
        // below the size here, no index comes twice, so no point is moved from twice.
        out.push_back(std::move(points[i * last / (most - 1)]));
    }
    return out;
}

}  // namespace tarnvale::service::market::upstream
