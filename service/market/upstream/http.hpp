#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::service::market::upstream {

struct HttpRequest {
    std::string url;
    std::optional<std::string> form_body;  // sent as a POST of form fields when present
    std::size_t max_bytes = 8u << 20;
    std::chrono::milliseconds timeout{10000};
    // Refuses to connect to any address that is not public (loopback, private, link-local,
    // unique-local, unspecified, multicast), judged on the address actually connected to.
    bool public_only = false;
    // A body longer than `max_bytes` is no answer at all (status 0) rather than one cut short:
    // a JSON answer cut anywhere is a wrong one.
    bool whole = false;
};

struct HttpReply {
    long status = 0;  // 0: no reply at all (refused, unreachable, timed out)
    std::string body;
    std::string content_type;
    std::string location;                 // of a redirect, made absolute
    std::chrono::seconds retry_after{0};  // how long a refusing server asked to be left alone
    bool truncated = false;  // the body was cut off at max_bytes (never for a whole request)
    std::string error;       // why there was no reply
};

// Whether an address may be connected to on behalf of a link that came from outside.
bool is_public_address(const sockaddr* address);

// Blocking HTTP exchanges through libcurl for the upstream relay's own worker threads. Redirects
// are never followed here: callers decide hop by hop. Only http and https are spoken.
class HttpClient {
  public:
    // With `keep_cookies`, the cookies servers set are kept and sent back on every later request
    // of this client (the feed's session); connections are reused either way.
    explicit HttpClient(bool keep_cookies);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply fetch(const HttpRequest& request) const;

  private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// "name=value&…" with both sides percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// The lower-case host of an absolute http(s) URL; std::nullopt for anything else.
std::optional<std::string> http_host_of(const std::string& url);

// "scheme://host:port" of an absolute http(s) URL, in lower case and with the scheme's default
// port written out, so that two URLs are at one origin exactly when these are equal;
// std::nullopt for anything else.
std::optional<std::string> origin_of(const std::string& url);

// Whether `url` is at exactly `origin` (as origin_of gives it); never when `origin` is absent.
bool is_at_origin(const std::string& url, const std::optional<std::string>& origin);

// `reference` resolved against `base`; std::nullopt when it cannot be.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

}  // namespace tarnvale::service::market::upstream
