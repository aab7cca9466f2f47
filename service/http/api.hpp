#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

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
    // The IP address of the connection's peer, as text.
    std::string client_address;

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
    // records serialised once rather than built and dumped on every request. Shared, so that a
    // kept reply goes out from the text it is kept as, not from a copy made for each request.
    std::shared_ptr<const std::string> text = nullptr;
    // Extra reply headers, e.g. Retry-After; the server sets content type and CORS itself.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

inline ApiResponse json_reply(nlohmann::json body, int status = 200) {
    return ApiResponse{status, std::move(body)};
}

inline ApiResponse text_reply(std::shared_ptr<const std::string> json_text, int status = 200) {
    return ApiResponse{status, nlohmann::json::object(), std::move(json_text)};
}

inline ApiResponse text_reply(std::string json_text, int status = 200) {
    return text_reply(std::make_shared<const std::string>(std::move(json_text)), status);
}

// The text to keep for the replies to come: one built by appending may take up to twice its
// length, which a kept text would hold for as long as it is kept.
inline std::shared_ptr<const std::string> kept_text(std::shared_ptr<const std::string> text) {
    if (text->capacity() - text->size() <= text->size() / 16) return text;
    return std::make_shared<const std::string>(*text);
}

inline ApiResponse error_reply(int status, std::string text) {
    return ApiResponse{status, nlohmann::json{{"error", std::move(text)}}};
}

// One step of a handler: its value, or the reply that ends the request there. A handler reads
// as a line of steps, each `if (!step) return step.error();`.
template <class T>
using Checked = Result<T, ApiResponse>;

// The error reply as a step's failure: `return refuse(400, "symbol is required");`.
inline Failed<ApiResponse> refuse(int status, std::string text) {
    return fail(error_reply(status, std::move(text)));
}

// JSON text as every reply is written: compact, with bytes that are not UTF-8 (replies may echo
// text that arrived as bytes) replaced by U+FFFD.
std::string serialise_json(const nlohmann::json& value);

}  // namespace tarnvale::service
