#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/api.hpp"

namespace tarnvale::service {

using Handler = std::function<ApiResponse(const ApiRequest&)>;
// A Store handler's way round the store's threads: its reply when that is made from memory and
// from what the store answers without waiting, nothing when the request must wait for the store.
using AtOnceHandler = std::function<std::optional<ApiResponse>(const ApiRequest&)>;

// What a handler may wait for, which tells the server where to run it. A quick one answers from
// memory in microseconds and is run where its request was read, sparing it two hand-offs between
// threads. The others run off the threads that carry the network's work, each kind in a pool of
// its own, so that a stalled database never holds up a market read:
// MayWait computes or waits for market data; Store waits for the database or hashes passwords.
enum class Pace { MayWait, Quick, Store };

// Routes are registered once at start and read concurrently afterwards.
// A pattern is a path whose segments are literals or "{name}", e.g. "/api/quote/{symbol}".
// dispatch() answers 404 for an unknown path and 405 for a known path with another method.
class Router {
  public:
    // `body_limit` raises the server's limit on the request body for this route; 0 keeps it.
    void add(std::string method, std::string pattern, Handler handler, Pace pace = Pace::MayWait,
             std::size_t body_limit = 0, AtOnceHandler at_once = {});
    ApiResponse dispatch(ApiRequest request) const;
    // The reply of the route's AtOnceHandler, when it has one and that answers.
    std::optional<ApiResponse> dispatch_at_once(ApiRequest request) const;
    bool answers_at_once(std::string_view method, std::string_view path) const;
    // The pace of the handler that dispatch() would hand this request to; a request that no
    // route takes is answered from memory.
    Pace pace_of(std::string_view method, std::string_view path) const;
    // The body limit of the route that takes this request, 0 when it keeps the server's.
    std::size_t body_limit_of(std::string_view method, std::string_view path) const;
    std::size_t largest_body_limit() const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        Pace pace;
        std::size_t body_limit;
        AtOnceHandler at_once;
    };
    // The route of this method and path, with the values of its pattern's names.
    const Route* find(std::string_view method, std::string_view path,
                      std::map<std::string, std::string>* params) const;
    std::vector<Route> routes_;
};

}  // namespace tarnvale::service
