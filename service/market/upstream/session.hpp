#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "market/upstream/http.hpp"
#include "market/upstream/politeness.hpp"

namespace tarnvale::service::market::upstream {

// The session the feed wants before its API answers: the site's cookie (through the consent page
// where the site sends a visitor there first), then the crumb that goes with the cookie, sent
// with every request of the endpoints that want one. Made once and kept until the feed refuses
// its crumb; one handshake at a time, the others waiting for it. A handshake that gives no crumb
// holds the next one off as a refusal does, so that it is tried once per hold-off however many
// requests want a crumb meanwhile.
class FeedSession {
  public:
    // `http` keeps the cookies; `site` serves the cookie page, `crumb_origin` the crumb. Every
    // page of the handshake, redirects included, must be at a public address unless it is at
    // exactly `private_origin` (the configured stand-in for the feed).
    FeedSession(const HttpClient& http, Politeness& politeness, std::string site,
                std::string crumb_origin, std::optional<std::string> private_origin,
                std::chrono::milliseconds timeout);

    // The session's crumb, made first when there is none; std::nullopt when the feed gave none
    // or the handshake is held off.
    std::optional<std::string> crumb();
    // Forgets `used` when it is still the session's crumb, so that the next ask makes a new one.
    void forget(const std::string& used);

  private:
    std::optional<std::string> handshake();

    const HttpClient& http_;
    Politeness& politeness_;
    std::string site_, crumb_origin_, crumb_key_;
    std::optional<std::string> private_origin_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::optional<std::string> crumb_;
};

// Whether the feed refused a request for its crumb or cookie (it says 401 and names the crumb).
bool refuses_crumb(const HttpReply& reply);

}  // namespace tarnvale::service::market::upstream
