#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request_rules.hpp"
#include "result.hpp"
#include "url_pattern.hpp"

namespace tarnvale {

struct HttpRequest {
    std::string method;
    std::string url;  // absolute
    HeaderList headers;
    std::optional<std::string> body;  // raw bytes
};

struct HttpReply {
    long status = 0;
    std::string status_text;
    std::string url;                  // after redirections
    HeaderList headers;               // names lower-case, in the order received
    std::optional<std::string> body;  // absent for 101, 103, 204, 205, 304; raw bytes otherwise
};

// "tarnvale-http/<version>", sent when the page gives no user-agent.
std::string default_user_agent();

struct HttpServiceConfig {
    UrlScope scope;
    std::filesystem::path cache_dir;  // holds the cookie jar; made 0700
    std::string origin = "tarnvale://localhost";
    std::string user_agent = default_user_agent();
    std::size_t workers = 8;
};

// Sends requests through libcurl on a fixed pool of worker threads, with one cookie jar for all of
// them (cookie_jar.hpp), persisted in the cache directory.
class HttpService {
  public:
    using Callback = std::function<void(Result<HttpReply>)>;

    // Fails when the cache directory cannot be created or the jar file cannot be opened.
    static Result<std::unique_ptr<HttpService>> create(HttpServiceConfig config);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // `done` runs exactly once, on a worker thread (or on the caller's thread when the request is
    // refused before it is sent or the service is shut down).
    void send(HttpRequest request, Callback done);

    // Aborts the exchanges under way (their callbacks report failure), writes the jar once more
    // and waits for that write. Idempotent; the destructor calls it.
    void shutdown();

    struct Impl;

  private:
    explicit HttpService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// $XDG_CACHE_HOME (or ~/.cache) joined with the identifier.
std::filesystem::path cache_directory(std::string_view identifier);

}  // namespace tarnvale
