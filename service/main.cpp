#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "accounts/auth.hpp"
#include "accounts/routes.hpp"
#include "db/database.hpp"
#include "http/server.hpp"
#include "market/provider.hpp"
#include "market/routes.hpp"
#include "market/upstream/http.hpp"

namespace {

using tarnvale::service::ServerOptions;

// A listen address taken apart: the host has lost its IPv6 brackets, and port 0 asks for a free
// port.
struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};

// "HOST:PORT" or "[IPV6]:PORT".
std::optional<Endpoint> parse_listen(const std::string& text) {
    // The last colon is the separator, as an IPv6 host has colons of its own: "[::1]:3000" splits
    // into "[::1]" and "3000".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    // A colon at position 0 was refused above, so host has at least one character and front() and
    // back() are valid. A lone "[" fails the test for the closing bracket.
    if (host.front() == '[') {
        if (host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    }
    // The name is replaced by the IPv4 loopback address, so the endpoint holds an address and
    // needs no lookup.
    if (host == "localhost") host = "127.0.0.1";
    const std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    // from_chars takes no sign or leading blank for an unsigned number and reports overflow in ec.
    // Comparing end with the end of the text refuses trailing characters, as in "3000x". The range
    // test must come before the cast below, which would turn 65536 into 0.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
        port > 65535) {
        return std::nullopt;
    }
    return Endpoint{host, static_cast<std::uint16_t>(port)};
}

// Returns the exit status instead of exiting, so that main can write `return fail(...)` and its
// locals are still destroyed.
int fail(const std::string& text) {
    std::cerr << "tarnvale-service: " << text << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Tarnvale market and account service"};
    app.set_version_flag("--version", std::string("tarnvale-service ") + TARNVALE_VERSION);
    std::string listen = "127.0.0.1:3000";
    std::string db_url = "sqlite:tarnvale-service.db";
    std::string market = "simulated";
    std::string downloads;
    std::size_t threads = 4;
    double read_timeout = 15;
    std::string upstream_base;
    double upstream_rate = 5;
    std::string shared_cache;
    std::string publisher_base;
    app.add_option("--listen", listen, "Address and port to serve on; port 0 picks a free one")
        ->capture_default_str();
    app.add_option("--db", db_url, "sqlite:PATH or a postgresql:// URL")->capture_default_str();
    app.add_option("--market", market, "Market data provider")
        ->check(CLI::IsMember({"simulated", "upstream"}))
        ->capture_default_str();
    app.add_option("--upstream-base", upstream_base,
                   "With --market upstream: one origin standing in for all of the feed's hosts");
    app.add_option("--upstream-rate", upstream_rate,
                   "With --market upstream: requests per second to the feed, at most")
        ->check(CLI::Range(0.1, 1000.0))
        ->capture_default_str();
    app.add_option("--upstream-publisher-base", publisher_base,
                   "With --market upstream, for tests: one origin of article pages that links may "
                   "reach though it is private (exactly its scheme, host and port)");
    app.add_option("--shared-cache", shared_cache,
                   "With --market upstream: a postgresql:// URL through which several instances "
                   "share the feed's answers, fetches and hold-offs");
    std::optional<std::int64_t> market_time;
    app.add_option("--market-time", market_time,
                   "Epoch seconds at which the simulated market stands still, for tests and "
                   "demonstrations; without it the market follows the system clock");
    app.add_option("--downloads", downloads, "Folder whose files are served under /downloads/");
    app.add_option("--threads", threads, "Worker threads")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_option("--read-timeout", read_timeout, "Seconds a client has to send one request")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    std::vector<std::string> trusted_proxies;
    app.add_option("--trusted-proxy", trusted_proxies,
                   "IP address of a proxy in front of the service whose X-Forwarded-For names the "
                   "client in its last entry (the proxy must replace what a client sent, not "
                   "append to it); repeat for several")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI11_PARSE(app, argc, argv);

    if (!upstream_base.empty() && !upstream_base.starts_with("http://") &&
        !upstream_base.starts_with("https://")) {
        return fail("--upstream-base must be an http:// or https:// origin");
    }
    if (!publisher_base.empty()) {
        const auto publisher = tarnvale::service::market::upstream::origin_of(publisher_base);
        if (!publisher)
            return fail("--upstream-publisher-base must be an http:// or https:// origin");
        if (publisher == tarnvale::service::market::upstream::origin_of(upstream_base)) {
            return fail("--upstream-publisher-base must not be the --upstream-base origin");
        }
    }
    if (!shared_cache.empty() && market != "upstream") {
        return fail("--shared-cache needs --market upstream");
    }
    if (!shared_cache.empty() && !shared_cache.starts_with("postgresql://") &&
        !shared_cache.starts_with("postgres://")) {
        return fail("--shared-cache must be a postgresql:// URL");
    }
    if (!downloads.empty() && !std::filesystem::is_directory(downloads)) {
        return fail("--downloads " + downloads + " is not a folder");
    }
    const auto endpoint = parse_listen(listen);
    if (!endpoint) return fail("--listen must be HOST:PORT, as in 127.0.0.1:3000");
    auto trusted = tarnvale::service::TrustedProxies::parse(trusted_proxies);
    if (!trusted) return fail(trusted.error());
    if (!tarnvale::service::auth::initialise()) return fail("libsodium failed to initialise");

    auto database = tarnvale::service::db::open_database(db_url, threads);
    if (!database) return fail(database.error());
    auto throttle = tarnvale::service::auth::SignInThrottle::open(*database.value());
    if (!throttle)
        return fail("cannot read the sign-in throttle's key: " + throttle.error().detail);
    tarnvale::service::Accounts accounts{*database.value(), throttle.value()};

    tarnvale::service::Router router;
    tarnvale::service::market::Clock clock;
    if (market_time) {
        clock = [at = std::chrono::system_clock::time_point(std::chrono::seconds(*market_time))] {
            return at;
        };
    }
    tarnvale::service::market::register_market_routes(
        router, market == "upstream" ? tarnvale::service::market::make_upstream_provider(
                                           {.base = upstream_base,
                                            .rate = upstream_rate,
                                            .log = {},
                                            .shared_cache = shared_cache,
                                            .publisher_base = publisher_base})
                                     : tarnvale::service::market::make_simulated_provider(clock));
    tarnvale::service::market::register_status_route(router, market, TARNVALE_VERSION);
    tarnvale::service::register_auth_routes(router, accounts);
    tarnvale::service::register_watchlist_routes(router, accounts);
    tarnvale::service::register_portfolio_routes(router, accounts);
    tarnvale::service::register_alert_routes(router, accounts);
    tarnvale::service::register_health_routes(router, *database.value());

    ServerOptions options;
    options.address = endpoint->address;
    options.port = endpoint->port;
    options.threads = threads;
    options.read_timeout = std::chrono::milliseconds(static_cast<long>(read_timeout * 1000));
    if (!downloads.empty()) options.downloads = downloads;
    options.trusted_proxies = std::move(trusted.value());

    try {
        tarnvale::service::Server server(router, options);
        std::cout << "tarnvale-service listening on http://"
                  << (options.address.find(':') != std::string::npos ? "[" + options.address + "]"
                                                                     : options.address)
                  << ':' << server.port() << std::endl;
        server.run();
    } catch (const std::exception& e) {
        return fail(std::string("cannot serve on ") + listen + ": " + e.what());
    }
    return 0;
}
