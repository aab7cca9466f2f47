/*
 * Matches a method and path against registered patterns and runs the handler found. Patterns and
 * request paths are cut into segments by the same function, so they compare piece by piece.
 * Dispatching and the questions about pace, body limit and immediate answers share one lookup, so
 * they agree on which route takes a request. Routes are tried in the order they were added, and
 * the lookups take no lock, so adding must be finished before requests arrive.
 */
#include "http/router.hpp"

#include <algorithm>

#include "text.hpp"

namespace tarnvale::service {
namespace {

// Empty segments are dropped, so "/api//quote/" and "/api/quote" split alike, and "/" gives none.
// The views point into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// A bare "{}" has no name and is matched as a literal.
bool is_placeholder(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether the request's segments fit the route's pattern.
bool fits(const std::vector<std::string>& pattern, const std::vector<std::string_view>& actual) {
    if (pattern.size() != actual.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Literals are compared with the segment as sent, still encoded; only placeholder values
        // are decoded.
        if (!is_placeholder(pattern[i]) && pattern[i] != actual[i]) return false;
    }
    return true;
}

// The values of the pattern's names in segments that fit it, each percent-decoded once.
std::map<std::string, std::string> values_of(const std::vector<std::string>& pattern,
                                             const std::vector<std::string_view>& actual) {
    std::map<std::string, std::string> found;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Decoding after the split lets a value contain a slash: "{symbol}" against "A%2FB" gives
        // symbol = "A/B".
        if (is_placeholder(pattern[i]))
            found[pattern[i].substr(1, pattern[i].size() - 2)] = percent_decode(actual[i]);
    }
    return found;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, Pace pace,
                 std::size_t body_limit, AtOnceHandler at_once) {
    std::vector<std::string> segments;
    // Copied into strings because the views point into `pattern`, which is gone once this returns.
    for (const auto segment : split_path(pattern)) segments.emplace_back(segment);
    routes_.push_back(Route{std::move(method), std::move(segments), std::move(handler), pace,
                            body_limit, std::move(at_once)});
}

const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  std::map<std::string, std::string>* params) const {
    const auto segments = split_path(path);
    // The first fitting route wins, so a literal route must be added before a placeholder route of
    // the same method and shape to be reached.
    for (const auto& route : routes_) {
        if (route.method != method || !fits(route.segments, segments)) continue;
        // Left untouched when nothing matches; callers that need only the route pass null and skip
        // the decoding.
        if (params) *params = values_of(route.segments, segments);
        // Points into `routes_`, so a later add() may invalidate it.
        return &route;
    }
    return nullptr;
}

ApiResponse Router::dispatch(ApiRequest request) const {
    if (const Route* route = find(request.method, request.path, &request.params))
        return route->handler(request);
    // No route takes this method, so the path alone is matched to tell 404 from 405. Routes for
    // GET and POST on it give "GET, POST".
    const auto segments = split_path(request.path);
    std::string allowed;
    for (const auto& route : routes_) {
        if (!fits(route.segments, segments)) continue;
        if (allowed.find(route.method) == std::string::npos) {
            allowed += (allowed.empty() ? "" : ", ") + route.method;
        }
    }
    if (allowed.empty()) return error_reply(404, "Not found");
    ApiResponse reply = error_reply(405, "Method not allowed");
    reply.headers.emplace_back("Allow", allowed);
    return reply;
}

std::optional<ApiResponse> Router::dispatch_at_once(ApiRequest request) const {
    const Route* route = find(request.method, request.path, &request.params);
    // Nothing here means the caller must still go through dispatch(); it is not a 404.
    if (!route || !route->at_once) return std::nullopt;
    return route->at_once(request);
}

bool Router::answers_at_once(std::string_view method, std::string_view path) const {
    const Route* route = find(method, path, nullptr);
    return route && route->at_once;
}

Pace Router::pace_of(std::string_view method, std::string_view path) const {
    const Route* route = find(method, path, nullptr);
    // An unmatched request needs only the 404 or 405 built in dispatch(), which waits for nothing.
    return route ? route->pace : Pace::Quick;
}

std::size_t Router::body_limit_of(std::string_view method, std::string_view path) const {
    const Route* route = find(method, path, nullptr);
    // 0 stands both for no route and for a route without a limit of its own; the server takes the
    // larger of this and its own limit.
    return route ? route->body_limit : 0;
}

// Gives 0 without routes. The server reads headers under this limit, before it knows which route
// applies.
std::size_t Router::largest_body_limit() const {
    std::size_t largest = 0;
    for (const auto& route : routes_) largest = std::max(largest, route.body_limit);
    return largest;
}

}  // namespace tarnvale::service
