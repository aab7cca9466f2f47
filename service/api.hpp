#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvale::service {

// A request as handlers see it: the transport (sockets, parsing, limits) is the server's business.
struct ApiRequest {
    std::string method;  // upper case, e.g. "GET"
    std::string path;    // raw target path, without the query
    // Values of the route pattern's {names}, each percent-decoded once.
    std::map<std::string, std::string> params;
    // Query parameters, each name and value percent-decoded once ('+' is a space).
    std::map<std::string, std::string> query;
    std::string body;
    // The token of an "Authorization: Bearer <token>" header, when one was sent.
    std::optional<std::string> bearer_token;

    std::optional<std::string> query_value(std::string_view name) const {
        auto it = query.find(std::string(name));
        if (it == query.end()) return std::nullopt;
        return it->second;
    }
};

struct ApiResponse {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    // The body as JSON text already, sent instead of `body`: hot replies are assembled from
    // records serialised once rather than built and dumped on every request.
    std::optional<std::string> text = std::nullopt;
    // Extra reply headers, e.g. Retry-After; the server sets content type and CORS itself.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

inline ApiResponse json_reply(nlohmann::json body, int status = 200) {
    return ApiResponse{status, std::move(body)};
}

inline ApiResponse text_reply(std::string json_text, int status = 200) {
    return ApiResponse{status, nlohmann::json::object(), std::move(json_text)};
}

inline ApiResponse error_reply(int status, std::string text) {
    return ApiResponse{status, nlohmann::json{{"error", std::move(text)}}};
}

// JSON text as every reply is written: compact, with bytes that are not UTF-8 (replies may echo
// text that arrived as bytes) replaced by U+FFFD.
std::string serialise_json(const nlohmann::json& value);

using Handler = std::function<ApiResponse(const ApiRequest&)>;

// How long a handler may take. Most wait for the database or hash passwords, and the server runs
// them off the threads that carry the network's work; a quick one answers from memory in
// microseconds and is run where its request was read, sparing it two hand-offs between threads.
enum class Pace { MayWait, Quick };

// Routes are registered once at start and read concurrently afterwards.
// A pattern is a path whose segments are literals or "{name}", e.g. "/api/quote/{symbol}".
// dispatch() answers 404 for an unknown path and 405 for a known path with another method.
class Router {
  public:
    void add(std::string method, std::string pattern, Handler handler, Pace pace = Pace::MayWait);
    ApiResponse dispatch(ApiRequest request) const;
    // Whether dispatch() would hand this request to a quick handler.
    bool is_quick(std::string_view method, std::string_view path) const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        Pace pace;
    };
    std::vector<Route> routes_;
};

}  // namespace tarnvale::service
