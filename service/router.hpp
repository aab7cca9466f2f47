#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace tarnvale::service {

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
