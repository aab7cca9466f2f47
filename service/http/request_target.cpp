/*
 * Takes request targets and the Authorization value apart as text, before routing. Targets are cut
 * at the question mark while still encoded, and decoding happens only on the individual names and
 * values of the query. The split results are views, so they last only as long as the target they
 * were cut from.
 */
#include "http/request_target.hpp"

#include "text.hpp"

namespace tarnvale::service {

std::optional<RequestTarget> split_target(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    const size_t qmark = target.find('?');
    if (qmark == std::string_view::npos) return RequestTarget{target, {}};
    return RequestTarget{target.substr(0, qmark), target.substr(qmark + 1)};
}

// Without a "?", find() gives npos and substr() returns the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The slash in the prefix keeps "/apix" out.
bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool is_routed_path(std::string_view path) {
    return is_api_path(path) || path == "/healthz" || path == "/readyz";
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        // Pairs are cut before decoding, so "a=1%262" stays one parameter with the value "1&2".
        std::string_view pair = query.substr(start, end - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // Without "=", `eq` is npos and the whole pair is the name, with an empty value.
            std::string name = percent_decode(pair.substr(0, eq), true);
            std::string value =
                eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
            // emplace() leaves an existing name alone, which is what keeps the first value.
            values.emplace(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return values;
}

std::optional<std::string> bearer_token(std::string_view header) {
    constexpr std::string_view scheme = "bearer ";
    // The length test comes first, so the substr() calls cover a complete scheme.
    if (header.size() <= scheme.size() || lower_ascii(header.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
    }
    const std::string_view token = trim_http_whitespace(header.substr(scheme.size()));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

}  // namespace tarnvale::service
