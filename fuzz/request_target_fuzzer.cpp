// The request target as the server reads it: split at its "?", the query decoded, the path
// routed through the market's routes on the simulated market. The first line of the input is
// an Authorization value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_target.hpp"
#include "http/router.hpp"
#include "market/provider.hpp"
#include "market/routes.hpp"

namespace {

using namespace tarnvale::service;

const Router& market_router() {
    static const Router router = [] {
        Router r;
        market::register_market_routes(r, market::make_simulated_provider());
        return r;
    }();
    return router;
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view header =
        line_end == std::string_view::npos ? "" : input.substr(0, line_end);
    const std::string_view target =
        line_end == std::string_view::npos ? input : input.substr(line_end + 1);

    if (const auto token = bearer_token(header)) {
        check(!token->empty() && token->front() != ' ' && token->back() != ' ');
    }
    const auto split = split_target(target);
    if (!split) return 0;
    check(split->path.size() + split->query.size() <= target.size());
    check(path_of(target) == split->path);

    ApiRequest request;
    request.method = "GET";
    request.path = std::string(split->path);
    request.query = parse_query(split->query);
    if (!is_api_path(request.path)) return 0;
    const ApiResponse reply = market_router().dispatch(request);
    check(reply.status >= 200 && reply.status <= 599);
    const std::string text = reply.text ? *reply.text : serialise_json(reply.body);
    check(!text.empty());
    return 0;
}
