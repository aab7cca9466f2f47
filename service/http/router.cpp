#include "http/router.hpp"

#include <algorithm>

#include "text.hpp"

namespace tarnvale::service {
namespace {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

bool is_placeholder(const std::string& segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Fills `params` and answers true when the request's segments fit the route's pattern.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& actual,
           std::map<std::string, std::string>& params) {
    if (pattern.size() != actual.size()) return false;
    std::map<std::string, std::string> found;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (is_placeholder(pattern[i])) {
            found[pattern[i].substr(1, pattern[i].size() - 2)] = percent_decode(actual[i]);
        } else if (pattern[i] != actual[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, Pace pace,
                 std::size_t body_limit) {
    routes_.push_back(
        Route{std::move(method), split_path(pattern), std::move(handler), pace, body_limit});
}

ApiResponse Router::dispatch(ApiRequest request) const {
    const auto segments = split_path(request.path);
    std::string allowed;
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (!match(route.segments, segments, params)) continue;
        if (route.method != request.method) {
            if (allowed.find(route.method) == std::string::npos) {
                allowed += (allowed.empty() ? "" : ", ") + route.method;
            }
            continue;
        }
        request.params = std::move(params);
        return route.handler(request);
    }
    if (allowed.empty()) return error_reply(404, "Not found");
    ApiResponse reply = error_reply(405, "Method not allowed");
    reply.headers.emplace_back("Allow", allowed);
    return reply;
}

Pace Router::pace_of(std::string_view method, std::string_view path) const {
    const auto segments = split_path(path);
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (route.method == method && match(route.segments, segments, params)) {
            return route.pace;
        }
    }
    return Pace::Quick;
}

std::size_t Router::body_limit_of(std::string_view method, std::string_view path) const {
    const auto segments = split_path(path);
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (route.method == method && match(route.segments, segments, params)) {
            return route.body_limit;
        }
    }
    return 0;
}

std::size_t Router::largest_body_limit() const {
    std::size_t largest = 0;
    for (const auto& route : routes_) largest = std::max(largest, route.body_limit);
    return largest;
}

}  // namespace tarnvale::service
